#pragma once
// The stack of each throw, kept with the thrown object for as long as the
// object lives, so that a fault report shows where that fault began, on
// whichever thread it was thrown and whatever was thrown since. Every
// __cxa_throw of the process passes through the platform's hook
// (linux/throw_hook.cpp, windows/throw_hook.cpp), the ones inside libstdc++ included.

#include <exception>
#include <string>

namespace cindra::service {

// The stack recorded when `fault` was thrown, one entry per frame,
// "file:line (0xADDRESS)\n\tfunction\n", from the throwing function outwards.
// Empty when none was kept: the fault was made by std::make_exception_ptr
// rather than thrown, or too many thrown objects were alive at once.
std::string throwStack(const std::exception_ptr& fault);

// The stack of the caller, in the same form.
std::string currentStack();

// For the throw hooks: keeps the stack of a throw whose innermost frame of
// interest returns to `throwSite`, and answers the destructor to give
// __cxa_throw in place of `destroy`, which forgets the stack when the object
// dies and then runs `destroy`.
using ThrownDestructor = void (*)(void*);
ThrownDestructor keepThrowStack(void* object, ThrownDestructor destroy, const void* throwSite);

// Per platform: the return addresses of the calling thread's frames,
// innermost first, and their text.
int captureFrames(void** frames, int capacity);
std::string formatFrames(void* const* frames, int count);

}  // namespace cindra::service
