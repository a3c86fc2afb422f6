#pragma once
// An owner of a C library's object that frees it with the library's own
// function: core::Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new());

#include <memory>

namespace trelvik::core {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace trelvik::core
