#pragma once

#include <gloox/stanzaextension.h>

#include <string>

// Names the room message to remove by its stanza id. Rides on a group-chat message whose body
// is "<remove />"; the element is our own, in the namespace of last message correction (XEP-0308).
class VRemoveExtension : public gloox::StanzaExtension
{
public:
    static constexpr int EXTENSION_TYPE = 59;
    static const std::string TAG;
    static const std::string XMLNS;
    static const std::string ID;

    explicit VRemoveExtension(const std::string &id);
    ~VRemoveExtension() override;

    const std::string &getId() const { return id; }

    const std::string &filterString() const override;
    // A missing attribute reads as an empty string.
    gloox::StanzaExtension *newInstance(const gloox::Tag *tag) const override;
    // The caller owns the result. gloox leaves out the attribute when the id is empty.
    gloox::Tag *tag() const override;
    gloox::StanzaExtension *clone() const override;

private:
    std::string id;
};
