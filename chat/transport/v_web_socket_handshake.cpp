/*
 * Builds the client's WebSocket Upgrade request and checks the server's answer to it. The object
 * is made with a host, a path and a key such as randomKey() gives. request() gives the bytes to
 * send, and feed() is then called with each read until it returns Accepted or Rejected. feed()
 * holds bytes in received until the blank line that ends the head, keeps what follows in rest for
 * the frame reader, and passes the head to check(). check() tests the status line and then each
 * header, stopping at the first failure through reject(), which records why.
 */
#include "v_web_socket_handshake.h"

#include <gloox/base64.h>
#include <gloox/sha.h>

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace {

const std::string ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const std::string SUBPROTOCOL = "xmpp";
const std::string HEAD_END = "\r\n\r\n";
const std::string LINE_END = "\r\n";
// RFC 6455 asks for a 16-byte key, and base64 turns it into 24 characters.
constexpr std::size_t KEY_BYTES = 16;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text)
{
    // Only spaces and tabs are stripped; an empty or all-blank text gives an empty string.
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Whether a comma-separated header value holds token, compared without case.
bool hasToken(const std::string &value, const std::string &token)
{
    std::size_t begin = 0;
    // The test is <= so that a final empty item, after a trailing comma or in an empty value, is
    // still looked at. The token must be given in lower case, since only the items are lowered;
    // e.g. "keep-alive, Upgrade" yields "keep-alive" and then "upgrade", which matches.
    while (begin <= value.size()) {
        std::size_t end = value.find(',', begin);
        if (end == std::string::npos)
            end = value.size();
        if (lower(trimmed(value.substr(begin, end - begin))) == token)
            return true;
        begin = end + 1;
    }
    return false;
}

// "HTTP/1.1 101 Switching Protocols"; the reason phrase is free.
bool switchingProtocols(const std::string &statusLine)
{
    // For "HTTP/1.1 101 Switching Protocols" the space is at 8, the code at 9 to 11, and index 12
    // is a space, so the line passes; "HTTP/1.1 1010" fails on its '0' at 12.
    if (statusLine.compare(0, 5, "HTTP/") != 0)
        return false;
    const std::size_t space = statusLine.find(' ');
    if (space == std::string::npos)
        return false;
    const std::size_t after = space + 4;
    return statusLine.compare(space + 1, 3, "101") == 0
        && (after == statusLine.size() || statusLine[after] == ' ');
}

// Header names in lower case; a repeated header's values joined with commas (RFC 7230 3.2.2).
std::map<std::string, std::string> headerFields(const std::string &head, std::size_t from)
{
    std::map<std::string, std::string> fields;
    // Lines without a colon are skipped; e.g. "Connection: keep-alive" followed by "connection:
    // Upgrade" gives connection = "keep-alive, Upgrade".
    while (from < head.size()) {
        std::size_t end = head.find(LINE_END, from);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(from, end - from);
        from = end + LINE_END.size();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(trimmed(line.substr(0, colon)));
        const std::string value = trimmed(line.substr(colon + 1));
        std::string &field = fields[name];
        field = field.empty() ? value : field + ", " + value;
    }
    return fields;
}

} // namespace

VWebSocketHandshake::VWebSocketHandshake(std::string host, std::string path, std::string key)
    : host(std::move(host)), path(std::move(path)), key(std::move(key))
{
}

std::string VWebSocketHandshake::randomKey()
{
    std::string bytes(KEY_BYTES, '\0');
    std::size_t filled = 0;
    // Short reads are retried until all 16 bytes are filled.
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(&bytes[filled], bytes.size() - filled, 0);
        if (got > 0)
            filled += std::size_t(got);
    }
    return gloox::Base64::encode64(bytes);
}

std::string VWebSocketHandshake::acceptFor(const std::string &key)
{
    gloox::SHA sha;
    // The key goes in as the base64 text that was sent, not as its decoded bytes.
    sha.feed(key + ACCEPT_GUID);
    sha.finalize();
    return gloox::Base64::encode64(sha.binary());
}

std::string VWebSocketHandshake::request() const
{
    return "GET " + path + " HTTP/1.1\r\n"
           "Host: " + host + "\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Key: " + key + "\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: " + SUBPROTOCOL + "\r\n"
           "\r\n";
}

VWebSocketHandshake::Result VWebSocketHandshake::feed(const std::string &bytes)
{
    // Once the answer is decided, later calls return the stored result unchanged.
    if (result != Result::Incomplete)
        return result;
    // Searched from where the end could first begin: every byte is looked at about once.
    const std::size_t searchFrom = received.size() < HEAD_END.size() ? 0 : received.size() - (HEAD_END.size() - 1);
    received.append(bytes);
    // With 10 bytes already held the search starts at 7, so a blank line split between reads as
    // "\r\n\r" and "\n" is still found.
    const std::size_t end = received.find(HEAD_END, searchFrom);
    // Without its end the head is at least one byte longer than what has come.
    const std::size_t headLength = end == std::string::npos ? received.size() + 1 : end + HEAD_END.size();
    // With the 16384-byte limit, 16384 bytes without the end count as 16385 and are refused, while
    // a head of exactly 16384 bytes, blank line included, passes.
    if (headLength > MAX_RESPONSE_HEAD)
        return reject("answer head longer than " + std::to_string(MAX_RESPONSE_HEAD) + " bytes");
    if (end == std::string::npos)
        return result;
    rest = received.substr(end + HEAD_END.size());
    const std::string head = received.substr(0, end);
    received.clear();
    result = check(head);
    return result;
}

VWebSocketHandshake::Result VWebSocketHandshake::check(const std::string &head)
{
    // Without any CRLF the whole head is the status line, and the header scan starts past its end
    // and finds no fields.
    const std::size_t statusEnd = std::min(head.find(LINE_END), head.size());
    const std::string statusLine = head.substr(0, statusEnd);
    if (!switchingProtocols(statusLine))
        return reject("not switching protocols: " + statusLine);

    const auto fields = headerFields(head, statusEnd + LINE_END.size());
    const auto field = [&fields](const std::string &name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    if (!hasToken(field("upgrade"), "websocket"))
        return reject("no Upgrade: websocket");
    if (!hasToken(field("connection"), "upgrade"))
        return reject("no Connection: Upgrade");
    // The comparison is exact, case included.
    if (field("sec-websocket-accept") != acceptFor(key))
        return reject("wrong Sec-WebSocket-Accept");
    // A missing header gives an empty string, which fails as well.
    if (field("sec-websocket-protocol") != SUBPROTOCOL)
        return reject("subprotocol not xmpp");
    // No extension was asked for in request(), so any extension named in the answer refuses it.
    if (!field("sec-websocket-extensions").empty())
        return reject("extension not asked for");
    return Result::Accepted;
}

VWebSocketHandshake::Result VWebSocketHandshake::reject(const std::string &reason)
{
    why = reason;
    received.clear();
    result = Result::Rejected;
    return result;
}
