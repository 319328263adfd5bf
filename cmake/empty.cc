// Keeps a module library well-formed while its folder is still empty.
