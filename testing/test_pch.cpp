// The translation unit that carries the test binaries' shared precompiled
// header (cmake/VelmoraModules.cmake); it defines nothing.
