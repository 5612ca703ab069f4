/*
 * Defines the gloox extension for the clear-history request: an empty clearHistory element in its
 * own namespace. filterString() matches it as the child of an IQ, and tag() writes it.
 */
#include "v_clear_history_stanza_extension.h"

#include <gloox/tag.h>

#include <memory>

const std::string VClearHistoryStanzaExtension::TAG = "clearHistory";
const std::string VClearHistoryStanzaExtension::XMLNS = "custom:iq:halvaro:mirelo";

VClearHistoryStanzaExtension::VClearHistoryStanzaExtension() : gloox::StanzaExtension(EXTENSION_TYPE) {}

VClearHistoryStanzaExtension::~VClearHistoryStanzaExtension() = default;

const std::string &VClearHistoryStanzaExtension::filterString() const
{
    static const std::string filter = "/iq/" + TAG + "[@xmlns='" + XMLNS + "']";
    return filter;
}

// The element carries no data, so the incoming tag is not read.
gloox::StanzaExtension *VClearHistoryStanzaExtension::newInstance(const gloox::Tag *) const
{
    return new VClearHistoryStanzaExtension();
}

gloox::Tag *VClearHistoryStanzaExtension::tag() const
{
    auto element = std::make_unique<gloox::Tag>(TAG);
    element->setXmlns(XMLNS);
    return element.release();
}

gloox::StanzaExtension *VClearHistoryStanzaExtension::clone() const
{
    return new VClearHistoryStanzaExtension();
}
