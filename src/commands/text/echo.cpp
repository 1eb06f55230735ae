/*
 * Joins the arguments of the echo command into the output buffer and, when escapes are on,
 * rewrites that stretch with its backslash sequences decoded. The command first settles its
 * options, then appends the raw arguments, looks for the sequence that ends output early, and only
 * then hands the text to the decoder. The decoder itself keeps no state between calls.
 */
#include <cstdint>

#include "base/utf8.h"
#include "commands/text/text_commands.h"
#include "commands/util/options.h"

namespace tw {

namespace {

// Returns -1 for anything but a hex digit, which the digit loops in decode_escapes use as their
// stop condition.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

// Copies plain stretches whole and handles one backslash sequence per round. Sequences that cannot
// be decoded keep their backslash, so the text around them is not lost.
std::string decode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t backslash = text.find('\\', i);
        if (backslash == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, backslash - i));
        i = backslash + 1;
        // A lone backslash at the very end has nothing to escape and is kept.
        if (i >= text.size()) {
            out += '\\';
            break;
        }
        const char c = text[i];
        // Each `continue` here goes on with the outer while loop; only the default case reaches
        // the numeric forms below.
        switch (c) {
        case '\\': out += '\\'; ++i; continue;
        case 'a': out += '\a'; ++i; continue;
        case 'b': out += '\b'; ++i; continue;
        case 'e': out += '\x1b'; ++i; continue;
        case 'f': out += '\f'; ++i; continue;
        case 'n': out += '\n'; ++i; continue;
        case 'r': out += '\r'; ++i; continue;
        case 't': out += '\t'; ++i; continue;
        case 'v': out += '\v'; ++i; continue;
        default: break;
        }
        // At most two hex digits are taken and written as one raw byte, not as UTF-8: `\x414`
        // gives `A` followed by a plain `4`.
        if (c == 'x') {
            std::uint32_t code = 0;
            std::size_t j = i + 1;
            while (j < text.size() && j < i + 3 && hex_value(text[j]) >= 0) code = code * 16 + hex_value(text[j++]);
            if (j == i + 1) {
                out += "\\x";
                ++i;
            } else {
                out += static_cast<char>(code);
                i = j;
            }
            continue;
        }
        if (c == 'u' || c == 'U') {
            // \uHHHH and \UHHHHHHHH: the character with that code, written in UTF-8.
            std::uint32_t code = 0;
            std::size_t j = i + 1;
            const std::size_t digits = c == 'u' ? 4 : 8;
            while (j < text.size() && j < i + 1 + digits && hex_value(text[j]) >= 0) code = code * 16 + hex_value(text[j++]);
            if (j == i + 1 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                out += '\\';
                continue;
            }
            utf8_append(out, static_cast<char32_t>(code));
            i = j;
            continue;
        }
        // Up to three octal digits, the first being c itself: `\101` is 64 + 1 = 65, `A`. A value
        // above 255, such as `\400`, is consumed but writes nothing.
        if (is_octal(c)) {
            std::uint32_t code = 0;
            std::size_t j = i;
            while (j < text.size() && j < i + 3 && is_octal(text[j])) code = code * 8 + (text[j++] - '0');
            if (code <= 255) out += static_cast<char>(code);
            i = j;
            continue;
        }
        // Any other character: the backslash stays; the character is copied by the next round.
        out += '\\';
    }
    return out;
}

std::int32_t echo_command(NativeInvocation& invocation, CommandIo& io) {
    const auto args = invocation.args;
    bool newline = true;
    bool escapes = false;
    std::size_t first = 0;
    // Options count only before the first other argument; from there on everything is printed,
    // even a later `-n`. Of `-e` and `-E` the last one wins.
    for (; first < args.size(); ++first) {
        const std::string& a = args[first];
        if (a == "-n") newline = false;
        else if (a == "-e") escapes = true;
        else if (a == "-E") escapes = false;
        else if (a == "-ne" || a == "-en") {
            newline = false;
            escapes = true;
        } else break;
    }
    // Marks where this command's text begins, so bytes already in the buffer are neither scanned
    // nor decoded.
    const std::size_t start = io.out.size();
    for (std::size_t i = first; i < args.size(); ++i) {
        if (i > first) io.out += ' ';
        io.out += args[i];
    }
    if (escapes) {
        // `\c` ends the output there, without the newline.
        for (std::size_t i = start; i + 1 < io.out.size(); ++i) {
            if (io.out[i] != '\\') continue;
            if (io.out[i + 1] == 'c') {
                // The arguments are already joined, so this also drops every later argument: `a\c`
                // followed by `b` prints just `a`.
                io.out.resize(i);
                newline = false;
                break;
            }
            // Steps over the escaped character too. Without this, the second backslash of `\\c`
            // would be taken for the start of `\c`.
            ++i;
        }
        std::string decoded = decode_escapes(std::string_view(io.out).substr(start));
        io.out.replace(start, std::string::npos, decoded);
    }
    if (newline) io.out += '\n';
    return 0;
}

}  // namespace tw
