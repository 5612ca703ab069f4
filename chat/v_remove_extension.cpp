/*
 * Converts the removal element to and from its single id for gloox: a message child that matches
 * the filter becomes an instance through newInstance, and tag() builds the element again when a
 * message is sent.
 */
#include "v_remove_extension.h"

#include <gloox/tag.h>

#include <memory>

const std::string VRemoveExtension::TAG = "remove";
const std::string VRemoveExtension::XMLNS = "urn:xmpp:message-correct:0";
const std::string VRemoveExtension::ID = "id";

VRemoveExtension::VRemoveExtension(const std::string &id) : gloox::StanzaExtension(EXTENSION_TYPE), id(id) {}

VRemoveExtension::~VRemoveExtension() = default;

const std::string &VRemoveExtension::filterString() const
{
    // Built once, on the first call; the returned reference points at static storage, so it stays
    // valid for every later caller.
    static const std::string filter = "/message/" + TAG + "[@xmlns='" + XMLNS + "']";
    return filter;
}

gloox::StanzaExtension *VRemoveExtension::newInstance(const gloox::Tag *tag) const
{
    if (!tag)
        return new VRemoveExtension(std::string());
    return new VRemoveExtension(tag->findAttribute(ID));
}

gloox::Tag *VRemoveExtension::tag() const
{
    auto element = std::make_unique<gloox::Tag>(TAG);
    element->setXmlns(XMLNS);
    element->addAttribute(ID, id);
    return element.release();
}

gloox::StanzaExtension *VRemoveExtension::clone() const
{
    return new VRemoveExtension(id);
}
