// Internal to Host/gl and Host/imagemath: the OpenGL 4.5 core declarations. The entry points are resolved by
// linking GLVND's libOpenGL, which dispatches to the context current on the calling thread (a no-op stub
// when none is). Never include this from a public header.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>
