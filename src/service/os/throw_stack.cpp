#include "service/os/throw_stack.hpp"

#include <cstdint>
#include <mutex>

namespace cindra::service {

namespace {

constexpr int maxFrames = 48;
// Thrown objects alive at once are few: one per thread that is unwinding,
// and those held in exception_ptrs on their way to a catch (a coroutine's
// fault travels to its awaiter that way). A throw that finds every slot
// taken keeps no stack.
constexpr int maxRecords = 64;

struct ThrowRecord {
  const void* Object;  // the thrown object; null while the slot is free
  ThrownDestructor Destroy;
  int FrameCount;
  void* Frames[maxFrames];
};

// A fixed table rather than a map: a throw of std::bad_alloc must not need
// memory.
std::mutex recordsLock;  // guards records
ThrowRecord records[maxRecords];

void forgetThrowStack(void* object) {
  ThrownDestructor destroy = nullptr;
  {
    std::lock_guard lock(recordsLock);
    for (ThrowRecord& record : records) {
      if (record.Object == object) {
        destroy = record.Destroy;
        record.Object = nullptr;
        break;
      }
    }
  }
  if (destroy != nullptr) destroy(object);
}

// Bit 0 is left out: a return address into Arm Thumb code has it set, the
// unwinder's frames do not.
bool sameFrame(const void* a, const void* b) {
  return (reinterpret_cast<std::uintptr_t>(a) | 1) == (reinterpret_cast<std::uintptr_t>(b) | 1);
}

// The first of `frames` that is `site`, so that the frames of the capture
// itself (and of a sanitizer's interceptors) are left out; 0 if none is.
int firstFrameAt(void* const* frames, int count, const void* site) {
  for (int i = 0; i < count; ++i) {
    if (sameFrame(frames[i], site)) return i;
  }
  return 0;
}

// The complete thrown object, the address its throw handed to __cxa_throw.
// Rethrowing an exception_ptr throws that same object again.
const void* thrownObject(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return dynamic_cast<const void*>(&e);
  } catch (const std::string& s) {
    return &s;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

ThrownDestructor keepThrowStack(void* object, ThrownDestructor destroy, const void* throwSite) {
  // Room for the hook's own frames, which are dropped.
  void* frames[maxFrames + 8];
  const int count = captureFrames(frames, maxFrames + 8);
  const int first = firstFrameAt(frames, count, throwSite);
  const int kept = count - first < maxFrames ? count - first : maxFrames;

  std::lock_guard lock(recordsLock);
  for (ThrowRecord& record : records) {
    if (record.Object != nullptr) continue;
    record.Object = object;
    record.Destroy = destroy;
    record.FrameCount = kept;
    for (int i = 0; i < kept; ++i) record.Frames[i] = frames[first + i];
    return forgetThrowStack;
  }
  return destroy;
}

std::string throwStack(const std::exception_ptr& fault) {
  const void* object = fault ? thrownObject(fault) : nullptr;
  if (object == nullptr) return {};
  void* frames[maxFrames];
  int count = 0;
  {
    std::lock_guard lock(recordsLock);
    for (const ThrowRecord& record : records) {
      if (record.Object != object) continue;
      count = record.FrameCount;
      for (int i = 0; i < count; ++i) frames[i] = record.Frames[i];
      break;
    }
  }
  return formatFrames(frames, count);
}

std::string currentStack() {
  void* frames[maxFrames + 8];
  const int count = captureFrames(frames, maxFrames + 8);
  const int first = firstFrameAt(frames, count, __builtin_return_address(0));
  const int kept = count - first < maxFrames ? count - first : maxFrames;
  return formatFrames(frames + first, kept);
}

}  // namespace cindra::service
