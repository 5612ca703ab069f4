/*
 * Converts the server-stamped stanza-id element and its by address to and from gloox: each
 * incoming message child that matches the filter becomes an instance through newInstance, and
 * tag() rebuilds the element for sending.
 */
#include "v_stanza_id_extension.h"

#include <gloox/tag.h>

#include <memory>

const std::string VStanzaIdExtension::TAG = "stanza-id";
const std::string VStanzaIdExtension::XMLNS = "urn:xmpp:sid:0";
const std::string VStanzaIdExtension::ID = "id";
const std::string VStanzaIdExtension::BY = "by";

VStanzaIdExtension::VStanzaIdExtension(const std::string &id, const std::string &by)
    : gloox::StanzaExtension(EXTENSION_TYPE), id(id), by(by)
{
}

VStanzaIdExtension::~VStanzaIdExtension() = default;

const std::string &VStanzaIdExtension::filterString() const
{
    // Built on the first call and reused; gloox receives a reference, so the string lives in
    // static storage.
    static const std::string filter = "/message/" + TAG + "[@xmlns='" + XMLNS + "']";
    return filter;
}

gloox::StanzaExtension *VStanzaIdExtension::newInstance(const gloox::Tag *tag) const
{
    if (!tag)
        return new VStanzaIdExtension(std::string(), std::string());
    // The two attributes are read independently, so an element with only an id yields an empty by.
    return new VStanzaIdExtension(tag->findAttribute(ID), tag->findAttribute(BY));
}

gloox::Tag *VStanzaIdExtension::tag() const
{
    auto element = std::make_unique<gloox::Tag>(TAG);
    element->setXmlns(XMLNS);
    element->addAttribute(ID, id);
    element->addAttribute(BY, by);
    return element.release();
}

gloox::StanzaExtension *VStanzaIdExtension::clone() const
{
    return new VStanzaIdExtension(id, by);
}
