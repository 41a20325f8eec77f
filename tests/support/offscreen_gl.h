#pragma once
// A hidden window on SDL's offscreen video driver with an OpenGL 4.5 core context current on
// this thread, for tests that draw as the program does.

#include <SDL.h>

#include <cstdlib>
#include <string>

namespace bmtest {

// Empty on success, else what could not be had (SDL's error).
inline std::string openOffscreenGL(int width, int height, SDL_Window*& window, SDL_GLContext& gl) {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    window = SDL_CreateWindow("test", 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) return SDL_GetError();
    gl = SDL_GL_CreateContext(window);
    if (!gl) return SDL_GetError();
    return {};
}

// After the test's own GL objects are gone.
inline void closeOffscreenGL(SDL_Window*& window, SDL_GLContext& gl) {
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    gl = nullptr;
    window = nullptr;
    SDL_Quit();
}

}  // namespace bmtest
