#pragma once
// Binds member functions with a reference `self` (binding layer only).
//
// pybind11 wraps a member-function pointer in a callable taking `Class*`, and
// a pointer argument accepts None as null, so `Progress.done(None)` would run
// the method on a null object. A callable taking `Self&` instead makes
// pybind11 reject None, like any object that is not a `Self`, with TypeError.
// The signature text is unchanged: `self` is still shown as the bound class.
//
// `Self` is the bound class, which may derive from the class that declares
// the method (the ProgressCore methods of every Progress, for example).

#include <type_traits>
#include <utility>

template <class Self, class Owner, class R, class... Args>
auto self_method(R (Owner::*method)(Args...)) {
    static_assert(std::is_base_of<Owner, Self>::value, "the bound class must provide the method");
    return [method](Self& self, Args... args) -> R { return (self.*method)(std::forward<Args>(args)...); };
}

template <class Self, class Owner, class R, class... Args>
auto self_method(R (Owner::*method)(Args...) const) {
    static_assert(std::is_base_of<Owner, Self>::value, "the bound class must provide the method");
    return [method](const Self& self, Args... args) -> R { return (self.*method)(std::forward<Args>(args)...); };
}
