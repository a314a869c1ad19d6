// COM on Win32: an owned interface pointer, released when it goes, and the
// calling thread's COM apartment for a scope's life. Header-only; include it
// after <windows.h>.
#pragma once

#include <objbase.h>

namespace quorril::platform::windows {

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T** out() { return &p; }
  void** out_void() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Joins COM on the calling thread with the given model; a thread that is in
// an apartment already keeps its own, and only a successful join is left at
// the end of the scope.
struct ComScope {
  HRESULT hr;
  explicit ComScope(DWORD model = COINIT_MULTITHREADED) : hr(CoInitializeEx(nullptr, model)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};

}  // namespace quorril::platform::windows
