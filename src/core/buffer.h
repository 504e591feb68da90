// Zero-initialised scratch arrays owned by one call of the core.
#ifndef VELQOR_CORE_BUFFER_H
#define VELQOR_CORE_BUFFER_H

#include <cstddef>
#include <cstdlib>

namespace velqor {

// A calloc'd array freed when it goes out of scope. Allocation failure leaves
// it empty (test with ok()) instead of throwing, so callers can turn it into
// a status code.
template <typename T>
class Buffer {
 public:
  explicit Buffer(std::size_t count)
      : data_(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T)))) {}
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_;
};

}  // namespace velqor

#endif  // VELQOR_CORE_BUFFER_H
