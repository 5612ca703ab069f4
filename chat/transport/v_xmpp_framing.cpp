#include "v_xmpp_framing.h"

#include <utility>
#include <vector>

namespace {

const std::string STREAM_START = "<stream:stream";
const std::string STREAM_END = "</stream:stream>";
const std::string BLANKS = " \t\r\n";

struct Attribute
{
    std::string name;
    std::string value; // as written, entities and all
    char quote;
};

bool isBlank(char c)
{
    return BLANKS.find(c) != std::string::npos;
}

// Position after blanks and an XML declaration, if any.
std::size_t contentStart(const std::string &text)
{
    std::size_t at = text.find_first_not_of(BLANKS);
    if (at == std::string::npos)
        return text.size();
    if (text.compare(at, 5, "<?xml") == 0) {
        const std::size_t end = text.find("?>", at);
        if (end == std::string::npos)
            return text.size();
        at = text.find_first_not_of(BLANKS, end + 2);
    }
    return at == std::string::npos ? text.size() : at;
}

// Whether the element at `at` is named name (the next character ends the name).
bool startsElement(const std::string &text, std::size_t at, const std::string &name)
{
    const std::size_t end = at + name.size();
    return text.compare(at, name.size(), name) == 0
        && (end == text.size() || isBlank(text[end]) || text[end] == '/' || text[end] == '>');
}

// Characters that end an attribute's name.
const std::string NAME_ENDS = BLANKS + "=/<>'\"";

// The attributes of the start tag whose name ends at `at`, up to its '>' or "/>", into list.
// False when what follows is no attribute list of XML: an attribute without a name, a name
// without '=' and a quoted value, a '<' in a value, attributes without blanks between them, a
// tag that does not end. One pass over the tag: every search starts where the previous one
// ended; nothing written from the list is longer than the tag.
bool attributes(const std::string &text, std::size_t at, std::vector<Attribute> &list)
{
    for (;;) {
        const std::size_t blankAt = at;
        at = text.find_first_not_of(BLANKS, at);
        if (at == std::string::npos)
            return false;
        if (text[at] == '>' || text.compare(at, 2, "/>") == 0)
            return true;
        if (at == blankAt)
            return false;
        const std::size_t nameEnd = text.find_first_of(NAME_ENDS, at);
        if (nameEnd == at || nameEnd == std::string::npos)
            return false;
        const std::size_t equals = text.find_first_not_of(BLANKS, nameEnd);
        if (equals == std::string::npos || text[equals] != '=')
            return false;
        const std::size_t quoteAt = text.find_first_not_of(BLANKS, equals + 1);
        if (quoteAt == std::string::npos || (text[quoteAt] != '\'' && text[quoteAt] != '"'))
            return false;
        const char quote = text[quoteAt];
        const std::size_t valueEnd = text.find_first_of(std::string{quote, '<'}, quoteAt + 1);
        if (valueEnd == std::string::npos || text[valueEnd] != quote)
            return false;
        list.push_back({text.substr(at, nameEnd - at), text.substr(quoteAt + 1, valueEnd - quoteAt - 1), quote});
        at = valueEnd + 1;
    }
}

const Attribute *find(const std::vector<Attribute> &list, const std::string &name)
{
    for (const Attribute &attribute : list) {
        if (attribute.name == name)
            return &attribute;
    }
    return nullptr;
}

std::string written(const Attribute &attribute)
{
    return " " + attribute.name + "=" + attribute.quote + attribute.value + attribute.quote;
}

} // namespace

const std::string VXmppFraming::NAMESPACE = "urn:ietf:params:xml:ns:xmpp-framing";

VXmppFraming::Outgoing VXmppFraming::toServer(const std::string &glooxData)
{
    Outgoing out;
    if (glooxData.find_first_not_of(BLANKS) == std::string::npos) {
        out.kind = Outgoing::PingFrame;
        return out;
    }
    const std::size_t at = contentStart(glooxData);
    if (startsElement(glooxData, at, STREAM_START))
        out.text = openFromStreamHeader(glooxData.substr(at));
    else if (glooxData.compare(at, STREAM_END.size(), STREAM_END) == 0)
        out.text = "<close xmlns='" + NAMESPACE + "'/>";
    else
        out.text = glooxData;
    return out;
}

VXmppFraming::Incoming VXmppFraming::toClient(const std::string &message)
{
    const std::size_t at = contentStart(message);
    const bool framing = message.find(NAMESPACE) != std::string::npos;
    if (framing && startsElement(message, at, "<open"))
        return streamHeaderFromOpen(message.substr(at));
    Incoming in;
    in.text = framing && startsElement(message, at, "<close") ? STREAM_END : message;
    return in;
}

// gloox: <?xml version='1.0' ?><stream:stream to='…' xmlns='jabber:client' xmlns:stream='…'
// xml:lang='en' version='1.0'>. Its own header: what it holds is taken as it is.
std::string VXmppFraming::openFromStreamHeader(const std::string &header)
{
    std::vector<Attribute> list;
    attributes(header, STREAM_START.size(), list);
    std::string open = "<open xmlns='" + NAMESPACE + "'";
    if (const Attribute *to = find(list, "to"))
        open += written(*to);
    const Attribute *version = find(list, "version");
    open += version ? written(*version) : std::string(" version='1.0'");
    const Attribute *language = find(list, "xml:lang");
    open += language ? written(*language) : std::string(" xml:lang='en'");
    return open + "/>";
}

// Prosody: <open xmlns='urn:ietf:params:xml:ns:xmpp-framing' xml:lang='en' version='1.0' id='…'
// from='…'/>; every attribute but the namespace goes over as it was written.
VXmppFraming::Incoming VXmppFraming::streamHeaderFromOpen(const std::string &open)
{
    Incoming in;
    std::vector<Attribute> list;
    in.valid = attributes(open, std::string("<open").size(), list);
    if (!in.valid)
        return in;
    in.text = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'";
    for (const Attribute &attribute : list) {
        if (attribute.name != "xmlns" && attribute.name != "xmlns:stream")
            in.text += written(attribute);
    }
    in.text += ">";
    return in;
}
