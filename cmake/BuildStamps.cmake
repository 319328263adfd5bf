# SPDX-License-Identifier: Apache-2.0
# Build stamps and build metadata, taken from git when it is available.
#
# The version stamp is fixed per release. The commit stamp is the full
# revision of HEAD and the date stamp its commit time in UTC, so that two
# builds of one commit carry the same stamps. Without git both are empty.
# The build metadata (vcs.revision, vcs.time, vcs.modified, -tags) is
# written into a generated source at build time.
set(TAVRIK_VERSION_STAMP "v0.1.0")
set(TAVRIK_BUILD_METADATA_SOURCE ${CMAKE_BINARY_DIR}/generated/build_metadata.cc)

add_custom_command(
  OUTPUT ${TAVRIK_BUILD_METADATA_SOURCE} ${CMAKE_BINARY_DIR}/generated/.always
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${TAVRIK_BUILD_METADATA_SOURCE}
          -DVERSION_STAMP=${TAVRIK_VERSION_STAMP}
          -DBUILD_TAGS=${TAVRIK_BUILD_TAGS}
          -DTOOLCHAIN=${CMAKE_CXX_COMPILER_ID}-${CMAKE_CXX_COMPILER_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildMetadata.cmake
  COMMENT "Recording build stamps and metadata"
  VERBATIM)
