// Opcode names, the detached host and the readable listing of code objects.
#include <fmt/format.h>

#include "python/compiler/compiler.h"
#include "python/front/text_forms.h"

namespace tw {

namespace {

// Indexed by the numeric value of PyOpcode in opcode_name, so the entries must stand in the same
// order as the enumerators. A new opcode needs its name inserted at the matching place; with too
// few names the tail of the array is filled with empty views and the compiler does not object.
constexpr std::string_view kOpcodeNames[kPyOpcodeCount] = {
    "LoadConst", "LoadName", "LoadGlobal", "StoreName", "LoadFast", "StoreFast", "StoreEnclosing",
    "StoreNonlocal", "StoreGlobal", "StoreAttr", "StoreSubscr", "DeleteAttr", "DeleteName", "DeleteFast",
    "DeleteGlobal", "DeleteSubscr", "ImportModule", "ImportFrom", "ImportStar", "LoadAttr", "LoadSubscr",
    "BuildSlice", "BuildList", "BuildTuple", "BuildDict", "BuildSet", "BuildUnpacked", "UnpackSequence",
    "MakeFunction", "MakeClass", "GetIter", "ForIter", "UnaryOp", "BinaryOp", "InplaceOp", "FormatValue",
    "CompareOp", "Call", "LoadMethod", "CallMethod", "Copy", "Swap", "PopTop", "Jump", "JumpIfFalseOrPop",
    "JumpIfTrueOrPop", "PopJumpIfFalse", "ReturnValue", "RaiseSyntaxError", "RaiseAssertionError",
    "SetupExcept", "PopBlock", "ExceptionMatch", "PopExcept", "Reraise", "Raise", "RaiseFrom", "YieldValue",
    "YieldFrom", "ResumeAwait", "WithEnter", "WithExit", "WithExceptExit", "AsyncWithExceptExit",
    "AsyncWithExceptResult", "ExprStatement", "Halt",
};

// Picks the field of the constant that its kind makes meaningful: big integers are printed from
// their stored text, small ones from int_value. An imaginary 2 comes out as 2.0j, because the
// float text is used unchanged.
std::string constant_text(const CodeConstant& c) {
    switch (c.kind) {
        case ConstantKind::None: return "None";
        case ConstantKind::Ellipsis: return "...";
        case ConstantKind::Bool: return c.flag ? "True" : "False";
        case ConstantKind::Int: return std::to_string(c.int_value);
        case ConstantKind::BigInt: return c.text;
        case ConstantKind::Float: return py_float_repr(c.float_value);
        case ConstantKind::Imaginary: return py_float_repr(c.float_value) + "j";
        case ConstantKind::Str: return py_quote_text(c.text, false);
        case ConstantKind::Bytes: return py_quote_text(c.text, true);
    }
    // Reached when kind matches none of the cases; without it control would run off the end of a
    // function that must return a value.
    return "?";
}

// Prints the flags as numbers separated by blanks, so {0, 1, 2} gives [0 1 2] and an empty list
// gives [].
std::string flag_text(const std::vector<std::uint8_t>& flags) {
    std::string out = "[";
    for (std::size_t i = 0; i < flags.size(); ++i)
        out += fmt::format("{}{}", i ? " " : "", flags[i]);
    return out + "]";
}

// Collects the listing of one code object and of the functions and classes nested in it. The
// methods append to the one string out, so the order of calls is the order of the text.
class Lister {
public:
    // Only a reference is kept, so the name lookup has to outlive the lister.
    explicit Lister(const detail::SymbolNames& names) : names_(names) {}

    std::string out;

    // Prints the title, one line for each instruction, and then the nested code objects. The
    // recursion finishes a nested object together with its own children before it moves on to the
    // next sibling.
    void code(const CodeObject& code, std::string_view title) {
        out += title;
        out += '\n';
        // Filled by instruction() while the lines are written. The raw pointers stay valid because
        // the function and class tables of this code object still own what they point to.
        std::vector<std::pair<std::string, const CodeObject*>> nested;
        for (std::size_t i = 0; i < code.instructions.size(); ++i) {
            // The index is padded to four columns and is the number that jump operands refer to: a
            // line ending in "-> 12" continues at the line numbered 12.
            out += fmt::format("{:4} ", i);
            instruction(code, code.instructions[i], nested);
            out += '\n';
        }
        // Nested bodies wait until here so that they do not split the instruction lines of the
        // parent. The parameter hides the method of the same name, hence the explicit this.
        for (auto& [t, c] : nested)
            this->code(*c, t);
    }

private:
    // kNoSymbol is caught before the lookup, since it marks a missing symbol and not one that
    // names_ could resolve.
    std::string_view name(std::uint32_t s) const { return s == kNoSymbol ? "<failed>" : names_(s); }

    // Builds the signature for the title of a nested function, for example (pos:a, b=, *c, kw:d).
    // The equals sign only tells that a default exists; its value is not shown.
    std::string params(const CodeObject& code) const {
        // This local hides the member out, which keeps the signature out of the instruction line
        // being written.
        std::string out = "(";
        for (std::size_t i = 0; i < code.parameters.size(); ++i) {
            const ParamSlot& p = code.parameters[i];
            if (i)
                out += ", ";
            if (p.kind == ParamKind::VarPositional)
                out += '*';
            else if (p.kind == ParamKind::VarKeyword)
                out += "**";
            else if (p.kind == ParamKind::KeywordOnly)
                out += "kw:";
            else if (p.kind == ParamKind::PositionalOnly)
                out += "pos:";
            out += name(p.symbol);
            if (p.has_default)
                out += '=';
        }
        return out + ")";
    }

    // Writes the opcode name and then its operands. What in.a means depends on the opcode: an
    // index into a side table of this code object, a local slot, a symbol, a jump target or a
    // plain count. Table indices are used unchecked and must come from the same code object.
    void instruction(const CodeObject& code, const Instruction& in,
                     std::vector<std::pair<std::string, const CodeObject*>>& nested) {
        out += opcode_name(in.op);
        switch (in.op) {
            case PyOpcode::LoadConst: out += ' ' + constant_text(code.constants[in.a]); break;
            // Also an opcode that takes a symbol, but the default branch would leave out the depth
            // held in b.
            case PyOpcode::StoreEnclosing: out += fmt::format(" {} depth {}", name(in.a), in.b); break;
            case PyOpcode::ImportModule: out += fmt::format(" {}{}", name(in.a), in.flag ? " top" : ""); break;
            case PyOpcode::LoadFast:
            case PyOpcode::StoreFast:
            case PyOpcode::DeleteFast: {
                // A slot number beyond the name table is still printed, with a question mark for
                // its name.
                std::string_view local = in.a < code.local_names->size() ? name((*code.local_names)[in.a]) : "?";
                out += fmt::format(" {} {}", in.a, local);
                break;
            }
            case PyOpcode::PopExcept:
                // Flag 2 means that a is a local slot, as set by lower_code. Other nonzero flags
                // carry a symbol in a, and zero means there is no name to unbind.
                if (in.flag == 2) {
                    std::string_view local = in.a < code.local_names->size() ? name((*code.local_names)[in.a]) : "?";
                    out += fmt::format(" unbind {} {}", in.a, local);
                } else if (in.flag != 0) {
                    out += fmt::format(" unbind {}", name(in.a));
                }
                break;
            case PyOpcode::BuildSlice:
                // The low three bits tell which bounds are present: flag 5 (1 + 4) prints "lower
                // step".
                out += fmt::format(" {}{}{}", in.flag & 1 ? "lower " : "", in.flag & 2 ? "upper " : "",
                                   in.flag & 4 ? "step " : "");
                // One trailing blank exists in each case: the one after the last bound, or with
                // flag 0 the leading one.
                out.pop_back();
                break;
            case PyOpcode::BuildList:
            case PyOpcode::BuildTuple:
            case PyOpcode::BuildSet:
            case PyOpcode::Copy:
            case PyOpcode::Swap: out += fmt::format(" {}", in.a); break;
            case PyOpcode::BuildDict: out += ' ' + flag_text(code.flag_lists[in.a]); break;
            case PyOpcode::BuildUnpacked: {
                static constexpr std::string_view kKinds[] = {"list", "tuple", "set"};
                // The remainder keeps the index inside the three names whatever the flag holds.
                out += fmt::format(" {} {}", kKinds[in.flag % 3], flag_text(code.flag_lists[in.a]));
                break;
            }
            case PyOpcode::UnpackSequence:
                out += fmt::format(" {}", in.a);
                // Without a starred target b is kNoIndex, and only the count is printed.
                if (in.b != kNoIndex)
                    out += fmt::format(" star {}", in.b);
                break;
            case PyOpcode::MakeFunction: {
                const FunctionInfo& f = code.functions[in.a];
                out += fmt::format(" {} defaults {}", name(f.name), f.default_count);
                // The signature is read through f.code, so the function must already have its code
                // object when it is listed.
                nested.emplace_back(fmt::format("{}{} function", name(f.name), params(*f.code)), f.code.get());
                break;
            }
            case PyOpcode::MakeClass: {
                const ClassInfo& k = code.classes[in.a];
                out += fmt::format(" {} bases {}{}", name(k.name), k.base_count, k.has_metaclass ? " metaclass" : "");
                if (!k.annotated_names.empty())
                    out += fmt::format(" annotated [{}]", fmt::join(k.annotated_names, " "));
                nested.emplace_back(fmt::format("{} class body", name(k.name)), k.code.get());
                break;
            }
            case PyOpcode::UnaryOp: out += fmt::format(" {}", operator_text(static_cast<UnaryOperator>(in.flag))); break;
            case PyOpcode::BinaryOp:
            case PyOpcode::InplaceOp:
                // The flag holds the operator's enum value, which operator_text uses as an
                // unchecked array index.
                out += fmt::format(" {}", operator_text(static_cast<BinaryOperator>(in.flag)));
                break;
            case PyOpcode::CompareOp:
                out += fmt::format(" {}", operator_text(static_cast<CompareOperator>(in.flag)));
                break;
            case PyOpcode::FormatValue: {
                const FormatFieldInfo& f = code.format_fields[in.a];
                // A negative conversion means none was given; otherwise the number is the
                // character itself, so 'r' prints as !r.
                if (f.conversion >= 0)
                    out += fmt::format(" !{}", static_cast<char>(f.conversion));
                if (!f.spec.empty())
                    out += fmt::format(" :{}", f.spec);
                break;
            }
            case PyOpcode::Call:
            case PyOpcode::CallMethod: {
                const CallSiteInfo& site = code.call_sites[in.a];
                out += fmt::format(" pos {}", site.positional_count);
                // Flags are printed only if at least one is nonzero, which keeps ordinary calls as
                // short as "Call pos 2".
                bool any = false;
                for (auto f : site.flags)
                    any |= f != 0;
                if (any)
                    out += " flags " + flag_text(site.flags);
                if (!site.keyword_names.empty()) {
                    out += " kw [";
                    for (std::size_t i = 0; i < site.keyword_names.size(); ++i) {
                        if (i)
                            out += ' ';
                        // An entry without a name stands for a ** argument, so the position of
                        // each keyword in the list is kept.
                        out += site.keyword_names[i].present ? std::string(name(site.keyword_names[i].symbol)) : "**";
                    }
                    out += ']';
                }
                break;
            }
            case PyOpcode::RaiseSyntaxError: out += fmt::format(" \"{}\"", code.syntax_messages[in.a]); break;
            case PyOpcode::ExceptionMatch:
            case PyOpcode::Raise:
                if (in.flag)
                    out += " 1";
                break;
            default:
                // Handles opcodes with a single symbol or target. One that belongs to neither
                // group prints its name alone.
                if (opcode_takes_symbol(in.op))
                    out += fmt::format(" {}", name(in.a));
                else if (opcode_has_target(in.op))
                    out += fmt::format(" -> {}", in.a);
                break;
        }
    }

    const detail::SymbolNames& names_;
};

}  // namespace

// Values past the end of the table give a question mark instead of reading outside it.
std::string_view opcode_name(PyOpcode op) {
    auto i = static_cast<std::size_t>(op);
    return i < kPyOpcodeCount ? kOpcodeNames[i] : std::string_view("?");
}

// Tells lower_code which operands to translate from name ids to host symbols, and the lister which
// to print as names. An opcode left out here would keep its untranslated name id in the finished
// code.
bool opcode_takes_symbol(PyOpcode op) {
    switch (op) {
        case PyOpcode::LoadName:
        case PyOpcode::LoadGlobal:
        case PyOpcode::StoreName:
        case PyOpcode::StoreEnclosing:
        case PyOpcode::StoreNonlocal:
        case PyOpcode::StoreGlobal:
        case PyOpcode::StoreAttr:
        case PyOpcode::DeleteAttr:
        case PyOpcode::DeleteName:
        case PyOpcode::DeleteGlobal:
        case PyOpcode::ImportModule:
        case PyOpcode::ImportFrom:
        case PyOpcode::LoadAttr:
        case PyOpcode::LoadMethod: return true;
        default: return false;
    }
}

// For these opcodes the operand a is an instruction index. lower_code checks it against the length
// of the code, and the listing prints it with an arrow.
bool opcode_has_target(PyOpcode op) {
    switch (op) {
        case PyOpcode::ForIter:
        case PyOpcode::Jump:
        case PyOpcode::JumpIfFalseOrPop:
        case PyOpcode::JumpIfTrueOrPop:
        case PyOpcode::PopJumpIfFalse:
        case PyOpcode::SetupExcept:
        case PyOpcode::YieldFrom: return true;
        default: return false;
    }
}

// Hands out ids in order of first appearance, starting at 0, and returns the existing id for a
// name seen before. An id is thus also the position in names_, which name() relies on.
std::uint32_t DetachedCodeHost::intern(std::string_view name) {
    if (auto it = index_.find(name); it != index_.end())
        return it->second;
    auto id = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    index_.emplace(names_.back(), id);
    return id;
}

std::string_view DetachedCodeHost::name(std::uint32_t symbol) const {
    return symbol < names_.size() ? std::string_view(names_[symbol]) : std::string_view("?");
}

namespace detail {

std::string code_listing(const CodeObject& code, const SymbolNames& names) {
    Lister lister(names);
    lister.code(code, "<module>");
    // The string is a member, so a plain return would copy it; the move hands over its buffer.
    return std::move(lister.out);
}

}  // namespace detail

}  // namespace tw
