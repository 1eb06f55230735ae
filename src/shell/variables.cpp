/*
 * Reads and writes the shell's parameters, scalars and arrays in a ProcessState, and gives
 * arithmetic evaluation its access to them. Lookups compute the special names first, then try
 * arrays, then scalars, so an array hides a scalar of the same name. Writes keep dependent fields
 * such as the directory, the getopts position and the random seed in step, and also the running
 * totals variables_size and arrays_size. Those totals are adjusted by differences and not
 * recounted, so code that changes a stored array or scalar directly must correct them itself.
 * ShellArithEnv adds readonly, unset-variable and subscript checks on top of the plain functions.
 */
#include "shell/variables.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/meter.h"

namespace tw {

namespace {

// Flat cost added to text lengths when a name, key or value is sized. The totals are a model of
// memory use, not a measurement.
constexpr std::uint64_t kEntryOverhead = 48;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Digits with an optional leading `+`, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    // "+5" gives 5 and "007" gives 7, while "", "+", "-5" and "5 " give nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (!is_ascii_digit(c)) return std::nullopt;
    T value{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A number too large for T is refused, not wrapped: "4294967296" has no value as a 32-bit
    // seed.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// Sizes use saturating sums, so a huge value can't wrap the total round to a small one.
std::uint64_t element_size(std::string_view value) { return sat_add(value.size(), kEntryOverhead); }
std::uint64_t indexed_element_size(std::string_view value) {
    return sat_add(value.size(), ShellArray::kIndexedElementOverhead);
}
// A 3-byte key with a 5-byte value counts (3 + 48) + (5 + 48) = 104. Inserting, replacing and
// erasing must use the same formula, or arrays_size drifts.
std::uint64_t element_size(std::string_view key, std::string_view value) {
    return sat_add(sat_add(key.size(), kEntryOverhead), element_size(value));
}

// Looks at stored arrays only, unlike find_array, which also answers with the computed FUNCNAME.
// Whoever changes elements through the pointer adjusts arrays_size.
ShellArray* find_array_mut(ProcessState& state, std::string_view name) {
    auto it = state.arrays.find(std::string(name));
    return it == state.arrays.end() ? nullptr : &it->second;
}

std::string join(std::span<const std::string> items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

}  // namespace

// ---- parameters and scalars ----

std::optional<std::string> lookup_parameter(ProcessState& state, std::string_view name) {
    // The special names are answered before the stored variables, so an entry stored under one of
    // them does not change what is read.
    if (name == "?") return fmt::format("{}", state.last_status);
    if (name == "$") return fmt::format("{}", state.shell_pid);
    if (name == "PPID") return fmt::format("{}", state.ppid);
    if (name == "BASHPID") return fmt::format("{}", state.pid);
    if (name == "RANDOM") {
        // Reading has a side effect: each lookup advances the seed, and bits 16 to 30 form the
        // result, from 0 to 32767. After RANDOM=1 the next seed is 1103527590 and the value read
        // is 16838.
        state.random_seed = state.random_seed * 1103515245u + 12345u;
        return fmt::format("{}", (state.random_seed >> 16) & 0x7fffu);
    }
    if (name == "#") return fmt::format("{}", state.positional_params.size());
    if (name == "PWD") {
        // The variable as last set (by cd, or by an assignment); the directory without one.
        if (auto it = state.variables.find("PWD"); it != state.variables.end()) return it->second;
        return state.cwd;
    }
    if (name == "@") return join(state.positional_params.view(), " ");
    // An unset IFS joins with a space, while an IFS set to empty text joins with nothing, because
    // len stays 0.
    if (name == "*") {
        std::string_view sep = " ";
        if (auto it = state.variables.find("IFS"); it != state.variables.end()) {
            // The first character, not the first byte, of a non-empty IFS.
            const std::string& ifs = it->second;
            std::size_t len = 0;
            if (!ifs.empty()) {
                unsigned char lead = static_cast<unsigned char>(ifs[0]);
                // The length comes from the UTF-8 lead byte: for an IFS of C3 A9 3A it is 2, so
                // the separator is the two-byte character without the colon. A stray continuation
                // byte counts as one.
                len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
                // Keeps the loop below inside the text when the character is cut short.
                if (len > ifs.size()) len = ifs.size();
                // If a following byte is no continuation byte, the lead byte alone becomes the
                // separator; setting len to 1 also ends the loop.
                for (std::size_t i = 1; i < len; ++i)
                    if ((static_cast<unsigned char>(ifs[i]) & 0xC0) != 0x80) len = 1;
            }
            sep = std::string_view(ifs).substr(0, len);
        }
        return join(state.positional_params.view(), sep);
    }
    // Parameters are numbered from 1 but stored from 0, hence the `- 1`, and 0 is the shell's
    // name. A number past the last parameter is unset. Text such as "1a" does not parse and goes
    // on to the ordinary lookup.
    if (!name.empty() && (is_ascii_digit(name.front()) || name.front() == '+')) {
        if (auto n = parse_unsigned<std::uint64_t>(name)) {
            if (*n == 0) return state.shell_name;
            if (*n > state.positional_params.size()) return std::nullopt;
            return state.positional_params[*n - 1];
        }
    }
    // An array used without a subscript stands for its element 0. Without such an element the
    // result is empty text, not nullopt.
    if (find_array(state, name) != nullptr) return get_array_element(state, name, "0").value_or(std::string());
    if (auto it = state.variables.find(std::string(name)); it != state.variables.end()) return it->second;
    return std::nullopt;
}

// The assignment with side effects: beyond storing the text it reseeds RANDOM, moves the working
// directory for PWD and restarts getopts for OPTIND. It makes no readonly check, so that is up to
// the caller.
void set_variable(ProcessState& state, std::string_view name, std::string value) {
    if (name == "RANDOM") {
        // The value becomes the seed and is not stored; text that is no 32-bit number seeds with
        // 0. Equal seeds give equal sequences of reads.
        state.random_seed = parse_unsigned<std::uint32_t>(value).value_or(0);
        remove_variable(state, name);
        remove_array(state, name);
        return;
    }
    if (name == "PWD") {
        state.cwd = value;
    } else if (name == "OPTIND") {
        auto n = parse_unsigned<std::uint64_t>(value);
        // Zero or text that is no number restarts at the first parameter. The variable itself
        // still keeps the text as assigned.
        state.optind = n && *n != 0 ? *n : 1;
        state.getopts_position = 1;
    }
    // Without this the array would go on hiding the new scalar, since lookup_parameter asks for
    // arrays first.
    remove_array(state, name);
    state.store_variable(name, std::move(value));
}

// Differs from set_variable for PWD alone: the variable changes but state.cwd stays, so an
// assignment does not move the process.
void assign_variable(ProcessState& state, std::string_view name, std::string value) {
    if (name == "PWD") {
        remove_array(state, name);
        state.store_variable(name, std::move(value));
        return;
    }
    set_variable(state, name, std::move(value));
}

void set_variable_str(ProcessState& state, std::string_view name, std::string_view value) {
    set_variable(state, name, std::string(value));
}

std::optional<std::string> remove_variable(ProcessState& state, std::string_view name) {
    auto it = state.variables.find(std::string(name));
    if (it == state.variables.end()) return std::nullopt;
    // The size is taken before the value is moved out, while the text is still there to be
    // measured.
    state.variables_size = sat_sub(state.variables_size, variable_entry_size(name, it->second));
    std::string value = std::move(it->second);
    state.variables.erase(it);
    // The old value goes to the caller, who can put it back later. The export mark and an array of
    // the same name are left alone.
    return value;
}

void unexport_variable(ProcessState& state, std::string_view name) {
    if (auto it = state.exported_names.find(std::string(name)); it != state.exported_names.end())
        state.exported_names.erase(it);
}

// Letters are tested as ASCII ranges, so the answer does not depend on the locale: "_x1" is a
// name, while "", "1x" and "a-b" are not.
bool is_shell_name(std::string_view text) {
    if (text.empty()) return false;
    auto alpha = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text.front())) return false;
    for (char c : text.substr(1))
        if (!alpha(c) && !is_ascii_digit(c)) return false;
    return true;
}

// ---- arrays ----

std::uint64_t array_entry_size(std::string_view name, const ShellArray& array) {
    // set_array_element and unset_array_element change the total one element at a time, so their
    // per-element sizes have to agree with modeled_size.
    return sat_add(sat_add(name.size(), kEntryOverhead), array.modeled_size());
}

// The pointer refers into the state: to a stored array, or to a cached view that is replaced once
// the function stack changes. It should not be kept across such changes.
const ShellArray* find_array(const ProcessState& state, std::string_view name) {
    if (name == "FUNCNAME" && !state.function_names.empty()) {
        // The functions being run, the innermost first.
        if (state.function_names_view_generation != state.function_names_generation) {
            ShellArray::Indexed names;
            std::uint64_t index = 0;
            // The innermost function is at the back, hence the reverse walk: when f calls g,
            // element 0 is g and element 1 is f. Indexes rise, so the end is the right hint for
            // each insertion.
            for (auto it = state.function_names.rbegin(); it != state.function_names.rend(); ++it)
                names.elements.emplace_hint(names.elements.end(), index++, *it);
            state.function_names_view = ShellArray{std::move(names)};
            state.function_names_view_generation = state.function_names_generation;
        }
        return &*state.function_names_view;
    }
    auto it = state.arrays.find(std::string(name));
    return it == state.arrays.end() ? nullptr : &it->second;
}

bool is_array(const ProcessState& state, std::string_view name) { return find_array(state, name) != nullptr; }

bool is_associative_array(const ProcessState& state, std::string_view name) {
    const ShellArray* array = find_array(state, name);
    return array != nullptr && std::holds_alternative<ShellArray::Associative>(array->value);
}

// Each old index moves up by one and gaps are kept: {0:a, 3:b} becomes {0:value, 1:a, 4:b}.
// Elements of an associative array are not carried over.
void push_front_element(ProcessState& state, std::string_view name, std::string value) {
    ShellArray::Indexed items;
    items.elements.emplace(0, std::move(value));
    if (std::optional<ShellArray> old = remove_array(state, name)) {
        if (auto* outer = std::get_if<ShellArray::Indexed>(&old->value))
            for (auto& [index, item] : outer->elements) items.elements.emplace(index + 1, std::move(item));
    }
    store_array(state, name, ShellArray{std::move(items)});
}

// Reverses push_front_element: {0:v, 1:a, 4:b} becomes {0:a, 3:b}.
void pop_front_element(ProcessState& state, std::string_view name) {
    std::optional<ShellArray> old = remove_array(state, name);
    auto* inner = old ? std::get_if<ShellArray::Indexed>(&old->value) : nullptr;
    // The array is already removed at this point, so returning here leaves the name without an
    // array. That is the outcome for one element or none, and for an associative array.
    if (inner == nullptr || inner->elements.size() <= 1) return;
    ShellArray::Indexed items;
    for (auto& [index, item] : inner->elements)
        if (index > 0) items.elements.emplace(index - 1, std::move(item));
    store_array(state, name, ShellArray{std::move(items)});
}

void store_array(ProcessState& state, std::string_view name, ShellArray array) {
    // Measured before the array is moved away. When an array is replaced, the old size leaves the
    // total before the new one enters.
    std::uint64_t size = array_entry_size(name, array);
    if (ShellArray* old = find_array_mut(state, name)) {
        state.arrays_size = sat_sub(state.arrays_size, array_entry_size(name, *old));
        state.arrays_size = sat_add(state.arrays_size, size);
        *old = std::move(array);
        return;
    }
    state.arrays_size = sat_add(state.arrays_size, size);
    state.arrays.emplace(std::string(name), std::move(array));
}

std::optional<ShellArray> remove_array(ProcessState& state, std::string_view name) {
    auto it = state.arrays.find(std::string(name));
    if (it == state.arrays.end()) return std::nullopt;
    // Subtracted while the array still holds its elements; after the move there would be nothing
    // reliable to measure.
    state.arrays_size = sat_sub(state.arrays_size, array_entry_size(name, it->second));
    ShellArray array = std::move(it->second);
    state.arrays.erase(it);
    return array;
}

// " 3 " gives 3, but "-1" gives nullopt: counting back from the end needs the array itself and is
// done by arith_resolve_subscript.
std::optional<std::uint64_t> parse_array_index(std::string_view subscript) {
    return parse_unsigned<std::uint64_t>(trim_space(subscript));
}

std::optional<std::string> get_array_element(const ProcessState& state, std::string_view name,
                                             std::string_view subscript) {
    const ShellArray* array = find_array(state, name);
    if (array == nullptr) return std::nullopt;
    if (const auto* assoc = std::get_if<ShellArray::Associative>(&array->value)) {
        // A key is matched as exact text, spaces included, whereas an indexed subscript is trimmed
        // and parsed as a number.
        auto it = assoc->elements.find(std::string(subscript));
        if (it == assoc->elements.end()) return std::nullopt;
        return it->second;
    }
    auto index = parse_array_index(subscript);
    if (!index) return std::nullopt;
    const auto& elements = std::get<ShellArray::Indexed>(array->value).elements;
    auto it = elements.find(*index);
    if (it == elements.end()) return std::nullopt;
    return it->second;
}

// Walks the same container as array_keys, so the two lists pair up by position as long as the
// array is unchanged between the calls.
std::vector<std::string> array_values(const ProcessState& state, std::string_view name) {
    std::vector<std::string> out;
    const ShellArray* array = find_array(state, name);
    if (array == nullptr) return out;
    std::visit([&](const auto& a) {
        out.reserve(a.elements.size());
        for (const auto& [_, v] : a.elements) out.push_back(v);
    }, array->value);
    return out;
}

std::vector<std::string> array_keys(const ProcessState& state, std::string_view name) {
    std::vector<std::string> out;
    const ShellArray* array = find_array(state, name);
    if (array == nullptr) return out;
    if (const auto* assoc = std::get_if<ShellArray::Associative>(&array->value)) {
        out.reserve(assoc->elements.size());
        for (const auto& [k, _] : assoc->elements) out.push_back(k);
    } else {
        const auto& elements = std::get<ShellArray::Indexed>(array->value).elements;
        out.reserve(elements.size());
        for (const auto& [k, _] : elements) out.push_back(fmt::format("{}", k));
    }
    return out;
}

// Counts the elements present, not the highest index plus one: an array with elements 0 and 5 has
// length 2.
std::uint64_t array_length(const ProcessState& state, std::string_view name) {
    const ShellArray* array = find_array(state, name);
    if (array == nullptr) return 0;
    return std::visit([](const auto& a) -> std::uint64_t { return a.elements.size(); }, array->value);
}

// A scalar becomes element 0, so after x=5 an assignment to x[2] leaves elements 0 and 2. The
// scalar's own entry stays in the variables, hidden by the array. An associative array is also an
// array here and is left as it is.
void ensure_indexed_array(ProcessState& state, std::string_view name) {
    if (find_array(state, name) != nullptr) return;
    ShellArray array{ShellArray::Indexed{}};
    if (auto it = state.variables.find(std::string(name)); it != state.variables.end())
        std::get<ShellArray::Indexed>(array.value).elements.emplace(0, it->second);
    store_array(state, name, std::move(array));
}

void set_array_element(ProcessState& state, std::string_view name, std::string_view subscript,
                       std::string value) {
    if (!is_associative_array(state, name)) ensure_indexed_array(state, name);
    ShellArray& array = *find_array_mut(state, name);
    if (auto* assoc = std::get_if<ShellArray::Associative>(&array.value)) {
        // Sized before `value` is moved into the map, since the moved-from string could no longer
        // tell its length.
        std::uint64_t added = element_size(subscript, value);
        auto it = assoc->elements.find(std::string(subscript));
        if (it != assoc->elements.end()) {
            // Replacing swaps the old cost for the new one: going from "ab" to "abcde" raises the
            // total by 3.
            state.arrays_size = sat_sub(state.arrays_size, element_size(it->first, it->second));
            it->second = std::move(value);
        } else {
            assoc->elements.emplace(std::string(subscript), std::move(value));
        }
        state.arrays_size = sat_add(state.arrays_size, added);
        return;
    }
    // Text that is no plain number lands on element 0, so a negative index has to be resolved to
    // decimal text first, as ShellArithEnv::set_element does.
    std::uint64_t index = parse_array_index(subscript).value_or(0);
    auto& elements = std::get<ShellArray::Indexed>(array.value).elements;
    std::uint64_t added = indexed_element_size(value);
    auto it = elements.find(index);
    if (it != elements.end()) {
        state.arrays_size = sat_sub(state.arrays_size, indexed_element_size(it->second));
        it->second = std::move(value);
    } else {
        elements.emplace(index, std::move(value));
    }
    state.arrays_size = sat_add(state.arrays_size, added);
}

// True means that an element was erased; a missing array, a missing element or an unreadable
// subscript gives false. Erasing the last element leaves an empty array stored under the name.
bool unset_array_element(ProcessState& state, std::string_view name, std::string_view subscript) {
    ShellArray* array = find_array_mut(state, name);
    if (array == nullptr) return false;
    if (auto* assoc = std::get_if<ShellArray::Associative>(&array->value)) {
        auto it = assoc->elements.find(std::string(subscript));
        if (it == assoc->elements.end()) return false;
        state.arrays_size = sat_sub(state.arrays_size, element_size(it->first, it->second));
        assoc->elements.erase(it);
        return true;
    }
    auto index = parse_array_index(subscript);
    if (!index) return false;
    auto& elements = std::get<ShellArray::Indexed>(array->value).elements;
    auto it = elements.find(*index);
    if (it == elements.end()) return false;
    state.arrays_size = sat_sub(state.arrays_size, indexed_element_size(it->second));
    elements.erase(it);
    return true;
}

// ---- local saves and getopts ----

std::uint64_t saved_variable_size(const SavedVariable& saved, std::uint64_t name_length) {
    // The name is charged even when neither a scalar nor an array was saved, so recording that a
    // variable was unset has a cost too. A one-letter name with the scalar "hello" counts 1 + 48 +
    // 5 + 48 = 102.
    std::uint64_t size = sat_add(name_length, kEntryOverhead);
    if (saved.scalar) size = sat_add(size, element_size(*saved.scalar));
    if (saved.array) size = sat_add(size, saved.array->modeled_size());
    return size;
}

// Stores the text directly, because set_variable would put getopts_position back to 1 and lose the
// place inside a cluster of options.
void store_optind(ProcessState& state) { state.store_variable("OPTIND", fmt::format("{}", state.optind)); }

void advance_getopts_position(ProcessState& state, std::uint64_t cluster_length) {
    state.getopts_position = sat_add(state.getopts_position, std::uint64_t{1});
    // Position 0 is the dash, so letters start at 1. For "-ab", of length 3, the first step goes
    // from 1 to 2 and stays in the word; the second reaches 3 and moves on to the next parameter.
    if (state.getopts_position >= cluster_length) {
        state.optind = sat_add(state.optind, std::uint64_t{1});
        state.getopts_position = 1;
    }
}

// ---- the arithmetic environment ----

Result<std::uint64_t, std::string> arith_resolve_subscript(ProcessState& state, std::string_view name,
                                                           std::int64_t index) {
    // An index from 0 up is returned as it is, with no check that the element exists.
    if (index >= 0) return static_cast<std::uint64_t>(index);
    std::int64_t count = 0;
    const ShellArray* array = find_array(state, name);
    if (array != nullptr && std::holds_alternative<ShellArray::Indexed>(array->value)) {
        // Counting back starts at the highest index plus one, whatever the gaps below it.
        const auto& elements = std::get<ShellArray::Indexed>(array->value).elements;
        // With elements 0 and 7 the count is 8, so -1 gives 7, -8 gives 0 and -9 is an error. The
        // cap before the addition keeps the count within a signed 64-bit number.
        if (!elements.empty())
            count = static_cast<std::int64_t>(std::min<std::uint64_t>(elements.rbegin()->first,
                                                                      std::numeric_limits<std::int64_t>::max() - 1) + 1);
    } else {
        count = lookup_parameter(state, name) ? 1 : 0;
    }
    // count >= 0 and index < 0: the sum cannot overflow.
    std::int64_t resolved = count + index;
    // An unset name has a count of 0, so every negative index on it ends here.
    if (resolved < 0) return std::unexpected(fmt::format("{}[{}]: bad array subscript", name, index));
    return static_cast<std::uint64_t>(resolved);
}

Result<std::optional<std::string>, std::string> ShellArithEnv::get(std::string_view name) {
    // Without nounset an unset name is passed on as an empty optional, not as an error.
    auto value = lookup_parameter(state_, name);
    if (!value && state_.options.nounset) return std::unexpected(fmt::format("{}: unbound variable", name));
    return value;
}

Result<std::optional<std::string>, std::string> ShellArithEnv::get_element(std::string_view name,
                                                                           std::int64_t index) {
    auto resolved = arith_resolve_subscript(state_, name, index);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::optional<std::string> value;
    if (is_array(state_, name)) {
        value = get_array_element(state_, name, fmt::format("{}", *resolved));
    } else if (*resolved == 0) {
        // A scalar is element 0 of itself, as the negative-index count above already assumes.
        value = lookup_parameter(state_, name);
    }
    // The message names the resolved index, not the one written: a missing element reached as -1
    // may be reported as 4.
    if (!value && state_.options.nounset)
        return std::unexpected(fmt::format("{}[{}]: unbound variable", name, *resolved));
    return value;
}

Result<void, std::string> ShellArithEnv::set(std::string_view name, std::int64_t value) {
    // Checked here because set_variable itself does not look at readonly_names.
    if (state_.readonly_names.contains(std::string(name)))
        return std::unexpected(fmt::format("{}: readonly variable", name));
    set_variable(state_, name, fmt::format("{}", value));
    return {};
}

Result<void, std::string> ShellArithEnv::set_element(std::string_view name, std::int64_t index,
                                                     std::int64_t value) {
    if (state_.readonly_names.contains(std::string(name)))
        return std::unexpected(fmt::format("{}: readonly variable", name));
    auto resolved = arith_resolve_subscript(state_, name, index);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Tested after resolving, so the limit applies to the real position. The limit itself is still
    // accepted.
    if (*resolved > kMaxArithSubscript)
        return std::unexpected(fmt::format("{}[{}]: array subscript too large", name, *resolved));
    set_array_element(state_, name, fmt::format("{}", *resolved), fmt::format("{}", value));
    return {};
}

bool ShellArithEnv::is_associative(std::string_view name) { return is_associative_array(state_, name); }

Result<std::optional<std::string>, std::string> ShellArithEnv::get_key(std::string_view name, std::string_view key) {
    // The key is used as text and not resolved as an index.
    auto value = get_array_element(state_, name, key);
    if (!value && state_.options.nounset) return std::unexpected(fmt::format("{}[{}]: unbound variable", name, key));
    return value;
}

Result<void, std::string> ShellArithEnv::set_key(std::string_view name, std::string_view key, std::int64_t value) {
    if (state_.readonly_names.contains(std::string(name)))
        return std::unexpected(fmt::format("{}: readonly variable", name));
    // On a name that is not associative this would create or change an indexed array, so
    // is_associative has to be asked before choosing this path.
    set_array_element(state_, name, key, fmt::format("{}", value));
    return {};
}

// Without a meter the work is free and evaluation goes on; with one, false means that the charge
// was refused.
bool ShellArithEnv::charge_work(std::uint64_t units) { return meter_ == nullptr || meter_->charge_cpu(units); }

Result<std::int64_t, ArithError> arith_eval(ProcessState& state, std::string_view text, ResourceMeter* meter) {
    // The environment lives for this one call but works on the caller's state, so assignments
    // inside the expression remain after it.
    ShellArithEnv env(state, meter);
    return arith_eval(env, text);
}

}  // namespace tw
