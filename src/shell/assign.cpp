#include "shell/assign.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/machine.h"
#include "shell/ast.h"
#include "shell/lexer.h"
#include "shell/param_ops.h"
#include "shell/variables.h"

namespace tw {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

struct Target {
    std::string_view base;
    std::optional<std::string_view> subscript;
    bool append = false;
};

Target parse_target(std::string_view name) {
    Target t;
    if (name.ends_with('+')) {
        t.append = true;
        name.remove_suffix(1);
    }
    std::size_t open = name.find('[');
    if (open != std::string_view::npos && name.ends_with(']')) {
        t.base = name.substr(0, open);
        t.subscript = name.substr(open + 1, name.size() - open - 2);
    } else {
        t.base = name;
    }
    return t;
}

void refuse_readonly(ProcessState& st, std::string_view name) {
    st.pending_error = PendingError{fmt::format("tarnwick: {}: readonly variable\n", name), 1, false};
}

// The raw element words of a parenthesised list, as the lexer reads them.
std::vector<std::string> list_words(std::string_view inner) {
    std::vector<std::string> words;
    for (auto& token : shell_lex(inner).tokens)
        if (token.kind == ShellTokenKind::Word) words.push_back(std::move(token.text));
    return words;
}

// The highest index of an indexed array plus one; 0 when it is empty or missing.
std::uint64_t next_index(const ProcessState& st, std::string_view name) {
    const ShellArray* array = find_array(st, name);
    if (!array) return 0;
    const auto* indexed = std::get_if<ShellArray::Indexed>(&array->value);
    if (!indexed || indexed->elements.empty()) return 0;
    return indexed->elements.rbegin()->first + 1;
}

void assign_list(WordExpander& ex, std::string_view name, std::string_view value, bool append) {
    ProcessState& st = ex.state();
    // The list keeps the kind of an associative array and makes any other name indexed.
    const bool associative = is_associative_array(st, name);
    std::string_view inner = trim(value);
    inner = inner.substr(1, inner.size() - 2);

    struct Element {
        std::optional<std::string> key;
        std::string value;
    };
    std::vector<Element> elements;
    for (const auto& word : list_words(inner)) {
        std::size_t close = word.find(']');
        if (word.starts_with('[') && close != std::string::npos && close + 1 < word.size() && word[close + 1] == '=') {
            std::string_view key_text = std::string_view(word).substr(1, close - 1);
            std::string key;
            if (associative) {
                key = ex.word_text(key_text);
            } else if (auto index = ex.index_of(name, key_text)) {
                key = fmt::format("{}", *index);
            } else {
                continue;
            }
            std::string v = join_texts(ex.expand(std::string_view(word).substr(close + 2), false, true), " ");
            elements.push_back({std::move(key), std::move(v)});
        } else {
            for (auto& field : ex.expand(word, true)) elements.push_back({std::nullopt, std::move(field)});
        }
    }
    // Every element is expanded before the old contents go, so that the list may read the array
    // it replaces (a=("${a[@]}" x), a=("${a[@]:1}")).
    if (!append && associative) {
        store_array(st, name, ShellArray{ShellArray::Associative{}});
    } else if (!append) {
        store_array(st, name, ShellArray{ShellArray::Indexed{}});
    } else if (!is_array(st, name)) {
        ensure_indexed_array(st, name);
    }
    std::uint64_t work = 0;
    for (const auto& e : elements) work = sat_add(work, sat_add(e.value.size(), kItemWork));
    if (!ex.work(work)) return;
    std::uint64_t next = next_index(st, name);
    // In an associative list, words without a `[key]=` are keys and values in turn; a final key
    // without a value gets the empty one.
    std::optional<std::string> pending_key;
    for (auto& e : elements) {
        if (e.key) {
            if (!associative) next = std::stoull(*e.key) + 1;
            set_array_element(st, name, *e.key, std::move(e.value));
        } else if (!associative) {
            set_array_element(st, name, fmt::format("{}", next), std::move(e.value));
            ++next;
        } else if (!pending_key) {
            pending_key = std::move(e.value);
        } else {
            set_array_element(st, name, *pending_key, std::move(e.value));
            pending_key.reset();
        }
    }
    if (pending_key) set_array_element(st, name, *pending_key, std::string());
}

// `name+=value` on an ordinary scalar that is set: the value grows in its own buffer (amortised),
// charged as the copy of the whole new value it stands for. False, with nothing done, for anything
// else (special names, arrays, unset names), which goes the general way.
bool append_in_place(WordExpander& ex, ProcessState& st, std::string_view name, std::string_view value) {
    if (!is_shell_name(name) || name == "RANDOM" || name == "PWD" || name == "OPTIND" || name == "PPID" ||
        name == "BASHPID" || is_array(st, name))
        return false;
    auto it = st.variables.find(std::string(name));
    if (it == st.variables.end()) return false;
    std::string& stored = it->second;
    if (!ex.work(sat_add(stored.size(), value.size()))) return true;
    st.variables_size = sat_sub(st.variables_size, variable_entry_size(name, stored));
    stored.append(value);
    st.variables_size = sat_add(st.variables_size, variable_entry_size(name, stored));
    return true;
}

// Whether an assignment to `name` is an ordinary scalar that is set and not empty, which a
// reference reads straight from the store.
std::string* own_plain_value(ProcessState& st, std::string_view name) {
    if (!is_shell_name(name) || name == "RANDOM" || name == "PWD" || name == "OPTIND" || name == "PPID" ||
        name == "BASHPID" || is_array(st, name))
        return nullptr;
    auto it = st.variables.find(std::string(name));
    if (it == st.variables.end() || it->second.empty()) return nullptr;
    return &it->second;
}

struct OwnReference {
    std::size_t end = 0;
    bool braced = false;
};

// A value that opens with `$name` or `${name}` (in double quotes or not) and whose rest can change
// no variable (no commands, arithmetic or ${...} operators): where that reference ends.
std::optional<OwnReference> own_reference(std::string_view name, std::string_view text) {
    std::size_t i = text.starts_with('"') ? 1 : 0;
    if (text.substr(i, 1) != "$") return std::nullopt;
    OwnReference ref;
    std::size_t j = i + 1;
    if (text.substr(j, 1) == "{") {
        ref.braced = true;
        ++j;
    }
    std::size_t k = j;
    while (k < text.size() && param_name_char(text[k])) ++k;
    if (text.substr(j, k - j) != name) return std::nullopt;
    if (ref.braced) {
        if (text.substr(k, 1) != "}") return std::nullopt;
        ++k;
    }
    ref.end = k;
    for (std::size_t p = k; p < text.size(); ++p) {
        if (text[p] == '`') return std::nullopt;
        if (text[p] != '$' || p + 1 >= text.size()) continue;
        const char next = text[p + 1];
        if (next == '(' || next == '[') return std::nullopt;
        if (next != '{') continue;
        std::size_t close = text.find('}', p + 2);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view body = text.substr(p + 2, close - p - 2);
        const bool special = body.size() == 1 && std::string_view("@*#?$!-").find(body[0]) != std::string_view::npos;
        if (!special && (body.empty() || !std::ranges::all_of(body, param_name_char))) return std::nullopt;
        p = close;
    }
    return ref;
}

// A short value of letters, digits and punctuation no expansion acts on: it is its own expansion
// (with nothing to charge beyond storing it).
bool literal_value(std::string_view text) {
    if (text.empty() || text.size() >= 1024) return false;
    return std::ranges::all_of(text, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               std::string_view("_-.,/+%@=").find(ch) != std::string_view::npos;
    });
}

// `name=$name...` on an ordinary scalar: the rest of the value grows the variable's own buffer
// (amortised), with the charges, errors and result of expanding the whole value and storing it.
bool assign_after_own_value(WordExpander& ex, ProcessState& st, std::string_view name, std::string_view text) {
    auto ref = own_reference(name, text);
    if (!ref) return false;
    const std::string* stored = own_plain_value(st, name);
    if (!stored) return false;
    auto result = ex.expand_after_own_value(text, name, ref->end, stored->size(), ref->braced);
    if (!result.own_first) {
        if (!ex.work(result.text.size())) return true;
        assign_variable(st, name, std::move(result.text));
        return true;
    }
    // The rest of the value could not change the variable: it is still the value expanded.
    std::string& value = st.variables.find(std::string(name))->second;
    if (!ex.work(sat_add(value.size(), result.text.size() - 1))) return true;
    st.variables_size = sat_sub(st.variables_size, variable_entry_size(name, value));
    value.append(result.text, 1);
    st.variables_size = sat_add(st.variables_size, variable_entry_size(name, value));
    return true;
}

}  // namespace

void run_assignments(Machine& m, std::string_view name_text, std::string_view value_text) {
    WordExpander ex(m);
    ProcessState& st = ex.state();
    Target t = parse_target(name_text);
    if (st.readonly_names.contains(std::string(t.base))) {
        refuse_readonly(st, t.base);
        return;
    }
    std::string_view trimmed = trim(value_text);
    if (trimmed.size() >= 2 && trimmed.front() == '(' && trimmed.back() == ')') {
        assign_list(ex, t.base, value_text, t.append);
        return;
    }
    if (!t.subscript && !t.append && assign_after_own_value(ex, st, t.base, value_text)) return;
    std::string value = literal_value(value_text) ? std::string(value_text)
                                                  : join_texts(ex.expand(value_text, false, true), " ");
    // Storing copies the value; appending copies what is there already too.
    if (t.subscript) {
        std::string key;
        if (is_associative_array(st, t.base)) {
            key = ex.word_text(*t.subscript);
        } else if (auto index = ex.index_of(t.base, *t.subscript)) {
            key = fmt::format("{}", *index);
        } else {
            return;
        }
        if (t.append) value = get_array_element(st, t.base, key).value_or("") + value;
        if (!ex.work(value.size())) return;
        set_array_element(st, t.base, key, std::move(value));
    } else if (!t.append) {
        if (!ex.work(value.size())) return;
        assign_variable(st, t.base, std::move(value));
    } else if (is_array(st, t.base)) {
        value = get_array_element(st, t.base, "0").value_or("") + value;
        if (!ex.work(value.size())) return;
        set_array_element(st, t.base, "0", std::move(value));
    } else if (!append_in_place(ex, st, t.base, value)) {
        value = lookup_parameter(st, t.base).value_or("") + value;
        if (!ex.work(value.size())) return;
        assign_variable(st, t.base, std::move(value));
    }
}

bool is_array_assignment_word(std::string_view word) {
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view name = word.substr(0, eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    std::string_view value = word.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '\n'))
        value.remove_prefix(1);
    bool subscripted = name.find('[') != std::string_view::npos && name.ends_with(']');
    if (!subscripted && !value.starts_with('(')) return false;
    return is_shell_name(name.substr(0, name.find('[')));
}

RestoreList apply_prefix_assignments(Machine& m, std::span<const Assignment> assignments) {
    WordExpander ex(m);
    ProcessState& st = ex.state();
    std::vector<std::string> values;
    values.reserve(assignments.size());
    for (const auto& a : assignments) values.push_back(join_texts(ex.expand(a.value, false, true), " "));

    RestoreList saved;
    for (const auto& a : assignments) {
        std::string_view name = a.name;
        if (name.ends_with('+')) name.remove_suffix(1);
        std::optional<std::string> previous;
        if (auto it = st.variables.find(std::string(name)); it != st.variables.end()) previous = it->second;
        const bool unexport = !st.exported_names.contains(std::string(name));
        saved.push_back({std::string(name), std::move(previous), unexport});
    }
    const bool failed_expansion = st.pending_error && st.pending_error->message;
    for (std::size_t i = 0; i < assignments.size() && !failed_expansion; ++i) {
        std::string_view name = assignments[i].name;
        bool append = name.ends_with('+');
        if (append) name.remove_suffix(1);
        if (st.readonly_names.contains(std::string(name))) {
            refuse_readonly(st, name);
            break;
        }
        std::string value = std::move(values[i]);
        if (append) value = lookup_parameter(st, name).value_or("") + value;
        if (!ex.work(value.size())) break;
        assign_variable(st, name, std::move(value));
        st.export_variable(name);
    }
    if (st.pending_error && st.pending_error->message) {
        restore_variables(st, saved);
        return {};
    }
    return saved;
}

void restore_variables(ProcessState& state, const RestoreList& saved) {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->value) {
            state.store_variable(it->name, *it->value);
        } else {
            remove_variable(state, it->name);
        }
        if (it->unexport) state.exported_names.erase(it->name);
    }
}

}  // namespace tw
