// The source the precompiled headers are made beside (cmake/vd.cmake).
