#pragma once

#include <gloox/stanzaextension.h>

#include <string>

// The unique and stable stanza id (XEP-0359) that the chat server stamps on each room message,
// with the address of the entity that assigned it (the room).
class VStanzaIdExtension : public gloox::StanzaExtension
{
public:
    static constexpr int EXTENSION_TYPE = 58;
    static const std::string TAG;
    static const std::string XMLNS;
    static const std::string ID;
    static const std::string BY;

    VStanzaIdExtension(const std::string &id, const std::string &by);
    ~VStanzaIdExtension() override;

    const std::string &getId() const { return id; }
    const std::string &getBy() const { return by; }

    const std::string &filterString() const override;
    // A missing attribute reads as an empty string.
    gloox::StanzaExtension *newInstance(const gloox::Tag *tag) const override;
    // The caller owns the result. gloox leaves out attributes whose value is empty.
    gloox::Tag *tag() const override;
    gloox::StanzaExtension *clone() const override;

private:
    std::string id;
    std::string by;
};
