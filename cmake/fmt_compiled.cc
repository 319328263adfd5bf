// SPDX-License-Identifier: Apache-2.0
// {fmt}'s out-of-line code, compiled once for the lean build (Debian ships
// {fmt} only as a shared library): the headers are used without
// FMT_HEADER_ONLY, so every translation unit refers to these definitions
// instead of instantiating the float formatter (Dragonbox) and the format
// loop for itself. The explicit instantiations are those {fmt}'s own library
// provides.
//
// Numbers are written as in the C locale, the only one the agent runs in
// (it never calls setlocale, and nothing formats with a std::locale): no
// thousands separator, "." as the decimal point. Saying so here keeps
// std::locale, and the ~350 kB of libstdc++'s facets it brings, out of the
// executable. (The macro changes only format-inl.h, which only this file
// includes.)
#define FMT_STATIC_THOUSANDS_SEPARATOR 0
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

#ifndef FMT_STATIC_THOUSANDS_SEPARATOR
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
#endif

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
