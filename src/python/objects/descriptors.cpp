/*
 * Builds the table of 24 value kinds once, on first use, and publishes its rows to other threads.
 * Each row gets its name, a constructor that fails and its bases from kSpecs; then the extension
 * hook, when a library defines it, may complete the rows. Only after that is the row array stored
 * in built_rows, from which value_kind_at reads without entering kinds() again.
 */
#include "python/objects/descriptors.h"

namespace tw::py {

namespace {

PyResult<Value> abstract_scalar_constructor(NativeRuntime&, NativeCall) {
    return fail(PyError::type_error("cannot create instances of an abstract NumPy scalar type"));
}

PyResult<Value> ufunc_constructor(NativeRuntime&, NativeCall) {
    return fail(PyError::type_error("cannot create 'numpy.ufunc' instances"));
}

PyResult<Value> scalar_constructor_stub(NativeRuntime&, NativeCall) {
    return fail(PyError::unsupported("numpy scalar construction is not implemented"));
}

struct KindTable {
    // Bases name earlier kinds by position; -1: float, -2: complex.
    struct Spec {
        std::string_view name;
        int base1, base2;
        bool abstract;
    };
    static constexpr int kNone = -100;
    // Order matters: base numbers, the k == 23 test for the ufunc constructor and the type
    // identities all count positions here.
    static constexpr Spec kSpecs[24] = {
        {"numpy.generic", kNone, kNone, true},
        {"numpy.number", 0, kNone, true},
        {"numpy.integer", 1, kNone, true},
        {"numpy.signedinteger", 2, kNone, true},
        {"numpy.unsignedinteger", 2, kNone, true},
        {"numpy.inexact", 1, kNone, true},
        {"numpy.floating", 5, kNone, true},
        {"numpy.complexfloating", 5, kNone, true},
        {"numpy.bool", 0, kNone, false},
        {"numpy.int8", 3, kNone, false},
        {"numpy.int16", 3, kNone, false},
        {"numpy.int32", 3, kNone, false},
        {"numpy.int64", 3, kNone, false},
        {"numpy.uint8", 4, kNone, false},
        {"numpy.uint16", 4, kNone, false},
        {"numpy.uint32", 4, kNone, false},
        {"numpy.uint64", 4, kNone, false},
        {"numpy.float16", 6, kNone, false},
        {"numpy.float32", 6, kNone, false},
        {"numpy.float64", 6, -1, false},
        {"numpy.complex64", 7, kNone, false},
        {"numpy.complex128", 7, -2, false},
        {"numpy.dtype", kNone, kNone, false},
        {"numpy.ufunc", kNone, kNone, false},
    };

    ValueKindDef defs[24];
    // Each row's bases span points into this array, and its Kind entries into defs, so the table
    // must stay where it was built.
    ValueKindBase bases[24][2];
    std::vector<const ValueKindDef*> list;

    KindTable() {
        for (int k = 0; k < 24; ++k) {
            const Spec& s = kSpecs[k];
            ValueKindDef& d = defs[k];
            d.name = s.name;
            d.constructor = s.abstract ? abstract_scalar_constructor
                            : k == 23  ? ufunc_constructor
                                       : scalar_constructor_stub;
            int n = 0;
            for (int b : {s.base1, s.base2}) {
                // Bases are packed from the front: numpy.float64 (6, -1) gets &defs[6] then Float,
                // n = 2; numpy.generic gets an empty span.
                if (b == kNone) continue;
                if (b >= 0) bases[k][n++] = {ValueKindBase::Kind, &defs[b]};
                else bases[k][n++] = {b == -1 ? ValueKindBase::Float : ValueKindBase::Complex, nullptr};
            }
            d.bases = std::span<const ValueKindBase>(bases[k], std::size_t(n));
            list.push_back(&d);
        }
        // The hook must not look up kinds itself: built_rows is still null, so a lookup would
        // re-enter the static's initialization.
        if (extend_value_kinds) extend_value_kinds(std::span<ValueKindDef>(defs));
        // Pairs with the acquire load in value_kind_at, so a reader that sees the pointer also
        // sees finished rows.
        value_kind_detail::built_rows.store(list.data(), std::memory_order_release);
    }
};

const KindTable& kinds() {
    static const KindTable table;  // built once, on first use
    return table;
}

}  // namespace

const std::vector<const ValueKindDef*>& value_kind_list() { return kinds().list; }

std::atomic<const ValueKindDef* const*> value_kind_detail::built_rows{nullptr};

// Callers have checked k; concurrent first calls wait on the static's guard.
const ValueKindDef* value_kind_detail::row_after_building(std::uint64_t k) { return kinds().list[k]; }

}  // namespace tw::py
