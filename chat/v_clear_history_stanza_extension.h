#pragma once

#include <gloox/stanzaextension.h>

#include <string>

// Asks the chat server to forget the room's history: an empty element in the system's own
// namespace, carried by an IQ of type set to the chat domain. No answer is expected.
class VClearHistoryStanzaExtension : public gloox::StanzaExtension
{
public:
    static constexpr int EXTENSION_TYPE = 57;
    static const std::string TAG;
    static const std::string XMLNS;

    VClearHistoryStanzaExtension();
    ~VClearHistoryStanzaExtension() override;

    const std::string &filterString() const override;
    gloox::StanzaExtension *newInstance(const gloox::Tag *tag) const override;
    // The caller owns the result.
    gloox::Tag *tag() const override;
    gloox::StanzaExtension *clone() const override;
};
