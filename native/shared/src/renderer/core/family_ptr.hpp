// Owning pointer to a family's sub-record. The deleter is fixed where the record is made, by the
// family that knows its complete type, so the renderer record holds it as a forward declaration.
#pragma once

#include <memory>
#include <utility>

namespace alder {

template <class T>
struct FamilyDelete {
    void (*destroy)(T*) = nullptr;
    void operator()(T* p) const { destroy(p); }
};

template <class T>
using FamilyPtr = std::unique_ptr<T, FamilyDelete<T>>;

// Makes a sub-record; call it where T is complete.
template <class T, class... Args>
FamilyPtr<T> family_make(Args&&... args) {
    return FamilyPtr<T>(new T(std::forward<Args>(args)...), FamilyDelete<T>{[](T* p) { delete p; }});
}

}  // namespace alder
