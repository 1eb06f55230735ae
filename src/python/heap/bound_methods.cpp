// The bound native method a method load makes for a call that follows at once: the same
// charges, slot and collector bookkeeping as `allocate_object` of its payload, without the
// general path's payload dispatch and without a scoped root.
#include "base/panic.h"
#include "base/sat.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"

namespace tw::py {

namespace {

// The payload kind's size and type never change: found once through the general functions.
struct BoundMethodShape {
    std::uint64_t size;
    TypeId type;
};

BoundMethodShape bound_method_shape(const Heap& heap) {
    static const BoundMethodShape shape = [&] {
        const HeapObject probe{BoundMethodPayload{}};
        auto size = modeled_size(probe);
        auto type = heap.default_type_id(probe);
        expect(size.has_value() && type.has_value(), "a bound method has a modeled size and a type");
        return BoundMethodShape{*size, *type};
    }();
    return shape;
}

}  // namespace

PyResult<Value> Heap::allocate_unrooted_bound_method(Value receiver, Value native_method, RootSource* roots,
                                                     ResourceMeter& meter) {
    const BoundMethodShape shape = bound_method_shape(*this);
    if (auto r = charge_object_cpu(shape.size, meter); !r) return fail(std::move(r.error()));
    // The receiver is rooted by the caller and the method is no heap object: a collection
    // here needs no pending payload.
    if (auto r = reserve_memory(shape.size, nullptr, roots, meter); !r) return fail(std::move(r.error()));
    std::uint64_t total;
    if (__builtin_add_overflow(total_bytes_, shape.size, &total)) {
        meter.release_memory(shape.size);
        return fail(PyError::unsupported("modeled heap size overflow"));
    }
    std::uint32_t index, generation;
    if (!free_list_.empty()) {
        index = free_list_.back().index;
        generation = free_list_.back().generation;
        free_list_.pop_back();
    } else {
        if (slots_.size() > 0xFFFFFFFFull - 1) {
            meter.release_memory(shape.size);
            return fail(PyError::unsupported("too many Python objects"));
        }
        index = std::uint32_t(slots_.size());
        generation = 0;
        slots_.emplace_back();
    }
    total_bytes_ = total;
    young_bytes_ = sat_add(young_bytes_, shape.size);
    HeapSlot& s = slots_[index];
    s.object.emplace<BoundMethodPayload>(Value::absent(), receiver, native_method);
    s.attributes.reset();
    s.modeled_size = shape.size;
    s.type_id = shape.type;
    s.flags = generation | HeapSlot::kYoung;
    young_list_.push_back(index);
    return Value::object(Handle{index, generation});
}

}  // namespace tw::py
