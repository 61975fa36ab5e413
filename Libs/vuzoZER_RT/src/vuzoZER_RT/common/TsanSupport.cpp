// ThreadSanitizer builds only (PAVR_TSAN): linked into every program of that
// build, it shows the tool the hand-overs that happen inside libraries which
// are not built with it, so that nothing of ours has to be suppressed.
//
// Qt's event queue. A queued call, a posted event or a deferred delete is
// handed from the posting thread to the receiver's thread under Qt's own
// futex locks, which the tool cannot see. Every event that Qt delivers passes
// its event-notify callback on the receiving thread: there the receiver (and,
// for a queued call, the queue of queued calls) is acquired. Our code reaches
// Qt through its exported functions, and the ones that post are replaced here
// by wrappers that release the receiver (invokeMethod, postEvent,
// deleteLater) or the queue of queued calls (a signal: its receivers are
// Qt's to know) before they call Qt's own.
//
// oneTBB's queue pages come from TBB's cache-aligned allocator, which hands
// out memory of its own allocator (libtbbmalloc): a page freed by one thread
// and reused by another looked like the same memory written twice without
// order. Here the two allocator entry points take their memory from malloc
// and free, which the tool follows.

#include "vuzoZER_RT/common/TsanHints.h"

#ifdef PAVR_UNDER_TSAN

#include <oneapi/tbb/cache_aligned_allocator.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace {

// The queue of queued calls: released by every signal our code emits,
// acquired by every queued call that Qt delivers.
char gQueuedCalls;

template <class F>
F Next(const char* symbol) {
  void* real = ::dlsym(RTLD_NEXT, symbol);
  if (real == nullptr) std::abort();
  return reinterpret_cast<F>(real);
}

// The event's type, read before anything is acquired: the event was made by
// the posting thread, and only what this callback acquires orders that.
__attribute__((no_sanitize("thread"))) bool IsQueuedCall(const QEvent* event) {
  return event->type() == QEvent::MetaCall;
}

bool AcquireOnDelivery(void** data) {
  auto* receiver = static_cast<QObject*>(data[0]);
  auto* event = static_cast<QEvent*>(data[1]);
  if (event != nullptr && IsQueuedCall(event)) __tsan_acquire(&gQueuedCalls);
  if (receiver != nullptr) __tsan_acquire(receiver);
  return false;  // Qt delivers the event as usual
}

// Before main, before any thread: Qt reads its callback list unlocked.
[[maybe_unused]] const bool gRegistered = QInternal::registerCallback(QInternal::EventNotifyCallback, AcquireOnDelivery);

}  // namespace

void QMetaObject::activate(QObject* sender, const QMetaObject* meta, int index, void** argv) {
  static const auto real =
      Next<void (*)(QObject*, const QMetaObject*, int, void**)>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
  __tsan_release(&gQueuedCalls);
  real(sender, meta, index, argv);
}

namespace {

// The call object of an invokeMethod, wrapped: Qt counts its references in
// the library, so the thread that drops the last one (and deletes it) may not
// be the one that ran it. The run is released, the deletion acquires it.
class HandOverSlot : public QtPrivate::QSlotObjectBase {
 public:
  explicit HandOverSlot(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&Impl), m_inner(inner) {}

 private:
  static void Impl(int which, QSlotObjectBase* base, QObject* receiver, void** args, bool* ret) {
    auto* self = static_cast<HandOverSlot*>(base);
    switch (which) {
      case Call:
        self->m_inner->call(receiver, args);
        __tsan_release(self);
        break;
      case Destroy:
        __tsan_acquire(self);
        self->m_inner->destroyIfLastRef();
        delete self;
        break;
      case Compare:
        if (ret != nullptr) *ret = self->m_inner->compare(args);
        break;
      default:
        break;
    }
  }
  QtPrivate::QSlotObjectBase* m_inner;
};

}  // namespace

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
  static const auto real = Next<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
      "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
  QtPrivate::QSlotObjectBase* wrapped = slot != nullptr ? new HandOverSlot(slot) : nullptr;
  if (object != nullptr) __tsan_release(object);
  return real(object, wrapped, type, ret);
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
  static const auto real = Next<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
  if (receiver != nullptr) __tsan_release(receiver);
  real(receiver, event, priority);
}

void QObject::deleteLater() {
  static const auto real = Next<void (*)(QObject*)>("_ZN7QObject11deleteLaterEv");
  __tsan_release(this);
  real(this);
}

namespace tbb {
namespace detail {
namespace r1 {

void* cache_aligned_allocate(std::size_t size) {
  constexpr std::size_t kLine = 128;
  void* p = std::aligned_alloc(kLine, (size + kLine - 1) / kLine * kLine + (size == 0 ? kLine : 0));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void cache_aligned_deallocate(void* p) { std::free(p); }

}  // namespace r1
}  // namespace detail
}  // namespace tbb

#endif
