/*
 * Turns the rows of the static command table into a hash map from key to run specification, then
 * answers lookups against it. build() walks the rows in order and hands each to the registration
 * operation for its kind; these end in insert_builtin or insert_native_path, the two places that
 * write the map. Keys are views, not copies, so their text has to live as long as the map. Lookups
 * take no lock, which works because instance() hands out a const registry that is already filled.
 */
#include "command_registry/registry.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "command_registry/handlers.h"

namespace tw {
// The generic lambda is instantiated for each of the four pointer types, so the null test works
// whichever alternative the variant holds.
bool CommandSpec::has_handler() const {
    return std::visit([](auto fn) { return fn != nullptr; }, handler);
}

const CommandRegistry& CommandRegistry::instance() {
    // Function-local statics are initialised exactly once; a concurrent first call waits.
    static const CommandRegistry registry = build();
    return registry;
}

CommandRegistry CommandRegistry::build() {
    install_program_engines();
    CommandRegistry registry;
    // A native takes two keys and a builtin one, so twice the row count is an upper bound and the
    // loop below does not rehash.
    registry.map_.reserve(2 * command_table().size());
    for (const CommandRow& row : command_table()) {
        const std::string_view names[] = {row.key};
        switch (row.kind) {
        case CommandKind::Builtin:
            // The row's own handler id is not read on this branch. Nothing is lost, because the
            // table accepts trust Unsupported only together with the shared handler id.
            if (row.trust == CommandTrust::Unsupported)
                registry.register_unsupported(names);
            else
                registry.register_builtins(names, row.trust, bound_builtin(row.handler));
            break;
        case CommandKind::ContinuingBuiltin:
            registry.register_continuing_builtins(names, row.trust, bound_continuing_builtin(row.handler));
            break;
        case CommandKind::Native:
            // Both branches store the same kind of spec: expr has the default cost and takes the
            // first, echo with cost 20 takes the second. The row's memory is not passed on, since
            // the table check holds it at the default for this kind.
            if (row.cost == kNativeCost)
                registry.register_plain_native(row.key, row.trust, bound_native(row.handler));
            else
                registry.register_plain_native_with_cost(row.key, row.trust, bound_native(row.handler), row.cost);
            break;
        case CommandKind::SuspendableNative:
            // Both values must be the defaults for the short form. sort has the default cost but
            // 16384 bytes, so it takes the budget form.
            if (row.cost == kNativeCost && row.memory == kCommandMemory)
                registry.register_native(row.key, row.trust, bound_suspendable_native(row.handler));
            else
                registry.register_native_with_budget(row.key, row.trust, bound_suspendable_native(row.handler),
                                                     row.cost, row.memory);
            break;
        }
    }
    return registry;
}

const CommandSpec* CommandRegistry::get(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

// A base name such as ls is refused here although get() would find it; /usr/bin/ls yields a copy
// of the fields of its spec.
std::optional<NativeCommand> CommandRegistry::native_for_path(std::string_view name) const {
    if (!name.starts_with('/')) return std::nullopt;
    const CommandSpec* spec = get(name);
    if (spec == nullptr) return std::nullopt;
    switch (spec->kind) {
    case CommandKind::Native:
    case CommandKind::SuspendableNative:
        return NativeCommand{spec->kind == CommandKind::SuspendableNative, spec->handler, spec->cost, spec->memory,
                             spec->trust};
    // register_builtins does not check its names, so a key with a leading slash can still belong
    // to a builtin and is turned away here.
    case CommandKind::Builtin:
    case CommandKind::ContinuingBuiltin: break;
    }
    return std::nullopt;
}

void CommandRegistry::insert_builtin(std::string_view name, const CommandSpec& spec) {
    map_.insert_or_assign(name, spec);
}

void CommandRegistry::register_builtins(std::span<const std::string_view> names, CommandTrust trust,
                                        BuiltinHandler handler) {
    const CommandSpec spec{CommandKind::Builtin, handler, kBuiltinCost, kCommandMemory, trust};
    for (std::string_view name : names) insert_builtin(name, spec);
}

void CommandRegistry::register_continuing_builtins(std::span<const std::string_view> names, CommandTrust trust,
                                                   ContinuingBuiltinHandler handler) {
    const CommandSpec spec{CommandKind::ContinuingBuiltin, handler, kBuiltinCost, kCommandMemory, trust};
    for (std::string_view name : names) insert_builtin(name, spec);
}

void CommandRegistry::register_unsupported(std::span<const std::string_view> names) {
    register_builtins(names, CommandTrust::Unsupported, bound_builtin(HandlerId::Unsupported));
}

void CommandRegistry::register_native(std::string_view path, CommandTrust trust, SuspendableNativeHandler handler) {
    register_native_with_budget(path, trust, handler, kNativeCost, kCommandMemory);
}

void CommandRegistry::register_native_with_budget(std::string_view path, CommandTrust trust,
                                                  SuspendableNativeHandler handler, std::uint64_t cost,
                                                  std::uint64_t memory) {
    insert_native_path(path, CommandSpec{CommandKind::SuspendableNative, handler, cost, memory, trust});
}

void CommandRegistry::register_plain_native(std::string_view path, CommandTrust trust, NativeHandler handler) {
    register_plain_native_with_cost(path, trust, handler, kNativeCost);
}

void CommandRegistry::register_plain_native_with_cost(std::string_view path, CommandTrust trust,
                                                      NativeHandler handler, std::uint64_t cost) {
    insert_native_path(path, CommandSpec{CommandKind::Native, handler, cost, kCommandMemory, trust});
}

void CommandRegistry::insert_native_path(std::string_view path, const CommandSpec& spec) {
    expect(path.starts_with('/'), fmt::format("native path is not absolute: {}", path));
    expect(!path.ends_with('/'), fmt::format("native path ends with a slash: {}", path));
    // For /usr/bin/sort the last slash is at 8 and the base is sort. It is a view into the same
    // text as the path, so both keys share one lifetime.
    const std::string_view base = path.substr(path.rfind('/') + 1);
    expect(!base.empty(), "executable has basename");
    // try_emplace leaves an existing entry untouched and reports false, which is how a repeated
    // path is noticed before the base name is written.
    if (!map_.try_emplace(path, spec).second) panic(fmt::format("duplicate native path: {}", path));
    // The last registration wins here: after /usr/bin/x and then /opt/x, the key x holds the
    // second spec while both paths keep their own.
    map_.insert_or_assign(base, spec);
}

}  // namespace tw
