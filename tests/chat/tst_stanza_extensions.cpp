// The chat's three stanza extensions, against gloox's own XML parser and serialiser.
#include "captured_stream.h"
#include "log_capture.h"
#include "v_clear_history_stanza_extension.h"
#include "v_remove_extension.h"
#include "v_stanza_id_extension.h"

#include <QtTest>

#include <gloox/iq.h>
#include <gloox/message.h>
#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>

#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

using Extension = std::unique_ptr<gloox::StanzaExtension>;
using Factory = std::function<Extension()>;

// Member values as the extension reports them: "id|by" for the stanza id, "id" for the
// removal, "" for the clear-history request.
QString members(const gloox::StanzaExtension &extension)
{
    // Dispatches on the type number that extensionType reports instead of using dynamic_cast. Each
    // static_cast below is reached only for an object whose type number says it is that class. Any
    // other type, clear-history included, falls to the default and yields an empty string.
    switch (extension.extensionType()) {
    case VStanzaIdExtension::EXTENSION_TYPE: {
        const auto &stanzaId = static_cast<const VStanzaIdExtension &>(extension);
        // The "|" keeps empty members visible. For example, id "a1" with an empty by gives "a1|",
        // and both empty give "|", which is how a default stanza-id prototype shows.
        return QString::fromStdString(stanzaId.getId() + "|" + stanzaId.getBy());
    }
    case VRemoveExtension::EXTENSION_TYPE:
        return QString::fromStdString(static_cast<const VRemoveExtension &>(extension).getId());
    default:
        return QString();
    }
}

// Serialises an extension the way gloox puts it on the wire. For example, a removal with id "a1"
// gives "<remove xmlns='urn:xmpp:message-correct:0' id='a1'/>".
QString xmlOf(const gloox::StanzaExtension &extension)
{
    // The test takes ownership of the Tag that tag() returns, so the unique_ptr frees it once the
    // string has been built.
    const std::unique_ptr<gloox::Tag> tag(extension.tag());
    return QString::fromStdString(tag->xml());
}

// One element parsed by gloox, as it reaches the extensions from the wire.
class ParsedTag : public gloox::TagHandler
{
public:
    // Runs gloox's own parser over the text, so the tests see elements exactly as the client would
    // receive them, entities decoded.
    explicit ParsedTag(const std::string &xml)
    {
        // The parser calls handleTag on this object for each complete element that feed reads.
        gloox::Parser parser(this);
        // feed is given a local copy, leaving the caller's string untouched.
        std::string data = xml;
        parseResult = parser.feed(data);
    }

    // A clone is kept so the element stays usable after the constructor's local parser is gone. A
    // second top-level element would replace the first.
    void handleTag(gloox::Tag *tag) override { root.reset(tag->clone()); }

    // parseResult holds feed's return value. root stays null when no complete element was read,
    // which the tests check with QVERIFY(parsed.root) before using it.
    int parseResult = 0;
    std::unique_ptr<gloox::Tag> root;
};

// The prototypes that the chat client registers.
Extension prototype(int type)
{
    // Builds the same default objects the client registers, so every member is empty: members()
    // reports "|" for the stanza id and "" for the others. Type 59, and any number other than 57
    // or 58, gets the removal prototype.
    switch (type) {
    case VClearHistoryStanzaExtension::EXTENSION_TYPE:
        return std::make_unique<VClearHistoryStanzaExtension>();
    case VStanzaIdExtension::EXTENSION_TYPE:
        return std::make_unique<VStanzaIdExtension>(std::string(), std::string());
    default:
        return std::make_unique<VRemoveExtension>(std::string());
    }
}

// What the work writes to file descriptors 1 and 2, C and C++ streams flushed, partial lines
// included.
QByteArray outputOf(const std::function<void()> &work)
{
    // Both captures live until the function returns, so everything written to descriptors 1 and 2
    // while work runs is collected.
    const CapturedStream out(STDOUT_FILENO, CapturedStream::Forwarding::Never);
    const CapturedStream err(STDERR_FILENO, CapturedStream::Forwarding::Never);
    work();
    // Standard output and standard error are joined into one array, because the test only asks
    // whether either is non-empty.
    return out.bytesFrom(0) + err.bytesFrom(0);
}

} // namespace

// Lets a QTest data column hold a Factory. Each row then builds a fresh extension when the test
// function runs, not when the table is filled.
Q_DECLARE_METATYPE(Factory)

class TstStanzaExtensions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void constants();
    void tagXml_data();
    void tagXml();
    void filterString_data();
    void filterString();
    void filterStringBuiltOnce();
    void filterSelects_data();
    void filterSelects();
    void newInstance_data();
    void newInstance();
    void cloneCopiesMembers_data();
    void cloneCopiesMembers();
    void onTheWire();
    void writesNoLog();
};

void TstStanzaExtensions::constants()
{
    // Pins the type numbers 57, 58 and 59. filterString_data and the prototype switch refer to the
    // types by these numbers.
    QCOMPARE(VClearHistoryStanzaExtension().extensionType(), 57);
    QCOMPARE(VStanzaIdExtension("", "").extensionType(), 58);
    QCOMPARE(VRemoveExtension("").extensionType(), 59);
    QCOMPARE(VClearHistoryStanzaExtension::TAG, std::string("clearHistory"));
    // Tag names and namespaces fix both what the extensions serialise and what their filters
    // select. The tagXml and filterString rows spell them out again in full.
    QCOMPARE(VClearHistoryStanzaExtension::XMLNS, std::string("custom:iq:halvaro:mirelo"));
    QCOMPARE(VStanzaIdExtension::TAG, std::string("stanza-id"));
    QCOMPARE(VStanzaIdExtension::XMLNS, std::string("urn:xmpp:sid:0"));
    QCOMPARE(VStanzaIdExtension::ID, std::string("id"));
    QCOMPARE(VStanzaIdExtension::BY, std::string("by"));
    QCOMPARE(VRemoveExtension::TAG, std::string("remove"));
    QCOMPARE(VRemoveExtension::XMLNS, std::string("urn:xmpp:message-correct:0"));
    QCOMPARE(VRemoveExtension::ID, std::string("id"));
}

void TstStanzaExtensions::tagXml_data()
{
    QTest::addColumn<Factory>("make");
    QTest::addColumn<QString>("xml");

    // The clear-history request has no members, so it serialises as a bare element carrying only
    // its namespace.
    QTest::newRow("clear history") << Factory([] { return std::make_unique<VClearHistoryStanzaExtension>(); })
                                   << "<clearHistory xmlns='custom:iq:halvaro:mirelo'/>";
    QTest::newRow("stanza id") << Factory([] {
        return std::make_unique<VStanzaIdExtension>("5Rk1-xY_9", "mirelo.7@conference.chat.example");
    }) << "<stanza-id xmlns='urn:xmpp:sid:0' id='5Rk1-xY_9' by='mirelo.7@conference.chat.example'/>";
    // Quotes, '<' and '&' in the members come out as entities exactly once, for example '&' as
    // &amp;. This shows the raw strings are handed to gloox, which does the escaping.
    QTest::newRow("stanza id, special characters")
        << Factory([] { return std::make_unique<VStanzaIdExtension>("a'b<c", "x&\"y\""); })
        << "<stanza-id xmlns='urn:xmpp:sid:0' id='a&apos;b&lt;c' by='x&amp;&quot;y&quot;'/>";
    // gloox drops attributes whose value is empty.
    QTest::newRow("stanza id, empty by") << Factory([] { return std::make_unique<VStanzaIdExtension>("id-1", ""); })
                                         << "<stanza-id xmlns='urn:xmpp:sid:0' id='id-1'/>";
    // With both members empty, only xmlns is left on the element.
    QTest::newRow("stanza id, both empty") << Factory([] { return std::make_unique<VStanzaIdExtension>("", ""); })
                                           << "<stanza-id xmlns='urn:xmpp:sid:0'/>";
    QTest::newRow("remove") << Factory([] { return std::make_unique<VRemoveExtension>("5Rk1-xY_9"); })
                            << "<remove xmlns='urn:xmpp:message-correct:0' id='5Rk1-xY_9'/>";
    // A non-ASCII id passes through as UTF-8 bytes. The expected text is built with fromUtf8 so
    // that both sides compare as the same characters.
    QTest::newRow("remove, UTF-8 id") << Factory([] { return std::make_unique<VRemoveExtension>("ид-1"); })
                                      << QString::fromUtf8("<remove xmlns='urn:xmpp:message-correct:0' id='ид-1'/>");
    // An empty id is dropped just as an empty by is, leaving a removal without any id attribute.
    QTest::newRow("remove, empty id") << Factory([] { return std::make_unique<VRemoveExtension>(""); })
                                      << "<remove xmlns='urn:xmpp:message-correct:0'/>";
}

void TstStanzaExtensions::tagXml()
{
    QFETCH(Factory, make);
    QFETCH(QString, xml);
    // The unique_ptr that make() returns lives until the end of the full expression, so xmlOf
    // reads a live object.
    QCOMPARE(xmlOf(*make()), xml);
}

void TstStanzaExtensions::filterString_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("filter");

    // Each filter names the stanza element, then the extension's element as its direct child with
    // an exact xmlns. The clear-history request travels in an iq, the other two in a message.
    QTest::newRow("clear history") << 57 << "/iq/clearHistory[@xmlns='custom:iq:halvaro:mirelo']";
    QTest::newRow("stanza id") << 58 << "/message/stanza-id[@xmlns='urn:xmpp:sid:0']";
    QTest::newRow("remove") << 59 << "/message/remove[@xmlns='urn:xmpp:message-correct:0']";
}

void TstStanzaExtensions::filterString()
{
    QFETCH(int, type);
    QFETCH(QString, filter);
    // A fresh prototype per row: the filter does not depend on members, which are all empty here
    // anyway.
    QCOMPARE(QString::fromStdString(prototype(type)->filterString()), filter);
}

void TstStanzaExtensions::filterStringBuiltOnce()
{
    // filterString returns a reference, so comparing addresses shows one string per type. The same
    // object is shared by repeated calls, by other instances and by clones, rather than built per
    // call or per object.
    for (const int type : {57, 58, 59}) {
        const Extension first = prototype(type);
        const Extension second = prototype(type);
        const std::unique_ptr<gloox::StanzaExtension> copy(first->clone());
        QCOMPARE(&first->filterString(), &first->filterString());
        QCOMPARE(&first->filterString(), &second->filterString());
        QCOMPARE(&first->filterString(), &copy->filterString());
    }
    // Two different types must give two different string objects; one shared object would give
    // both types the same filter.
    QVERIFY(&VStanzaIdExtension("", "").filterString() != &VRemoveExtension("").filterString());
}

// gloox hands an extension every element of an incoming stanza that its filter selects.
void TstStanzaExtensions::filterSelects_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("stanza");
    QTest::addColumn<int>("matches");

    // A groupchat message carrying a stanza-id next to its body: exactly one element is selected.
    QTest::newRow("stanza id on a room message")
        << 58
        << "<message from='r@conference.d/guest' type='groupchat'><body>hi</body>"
           "<stanza-id xmlns='urn:xmpp:sid:0' id='a1' by='r@conference.d'/></message>"
        << 1;
    // The namespace must match exactly, so urn:xmpp:sid:1 selects nothing.
    QTest::newRow("stanza id in another namespace")
        << 58 << "<message><body>hi</body><stanza-id xmlns='urn:xmpp:sid:1' id='a1'/></message>" << 0;
    // Same namespace, other element name: origin-id is not taken for stanza-id.
    QTest::newRow("origin id is not a stanza id")
        << 58 << "<message><origin-id xmlns='urn:xmpp:sid:0' id='a1'/></message>" << 0;
    // The path is anchored at the stanza. A stanza-id inside a wrapper element is not a direct
    // child of message, so it is not selected.
    QTest::newRow("stanza id nested deeper")
        << 58 << "<message><result><stanza-id xmlns='urn:xmpp:sid:0' id='a1'/></result></message>" << 0;
    // The stanza-id filter starts with /message, so the same element inside an iq is not selected.
    QTest::newRow("stanza id on an iq") << 58 << "<iq type='set'><stanza-id xmlns='urn:xmpp:sid:0' id='a1'/></iq>"
                                        << 0;
    // The body holds the escaped text "<remove />", which parses to character data, not an
    // element. Only the real child counts.
    QTest::newRow("remove on a room message")
        << 59
        << "<message type='groupchat'><body>&lt;remove /&gt;</body>"
           "<remove xmlns='urn:xmpp:message-correct:0' id='a1'/></message>"
        << 1;
    // replace shares the namespace of remove, but a correction must not be read as a removal.
    QTest::newRow("correction is not a removal")
        << 59 << "<message><replace xmlns='urn:xmpp:message-correct:0' id='a1'/></message>" << 0;
    QTest::newRow("clear history on an iq")
        << 57 << "<iq type='set' to='d'><clearHistory xmlns='custom:iq:halvaro:mirelo'/></iq>" << 1;
    // The clear-history filter starts with /iq, so the element inside a message is ignored.
    QTest::newRow("clear history on a message")
        << 57 << "<message><clearHistory xmlns='custom:iq:halvaro:mirelo'/></message>" << 0;
    // Without its namespace, the element does not match the [@xmlns=...] condition.
    QTest::newRow("clear history without namespace") << 57 << "<iq type='set'><clearHistory/></iq>" << 0;
}

void TstStanzaExtensions::filterSelects()
{
    QFETCH(int, type);
    QFETCH(QString, stanza);
    QFETCH(int, matches);
    const ParsedTag parsed(stanza.toStdString());
    QVERIFY(parsed.root);
    // findTagList evaluates the filter from the parsed root. Its size is the number of elements
    // gloox would hand to the extension.
    QCOMPARE(int(parsed.root->findTagList(prototype(type)->filterString()).size()), matches);
}

void TstStanzaExtensions::newInstance_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("members");

    // members are written "id|by", as members() reports them.
    QTest::newRow("stanza id") << 58 << "<stanza-id xmlns='urn:xmpp:sid:0' id='a1' by='r@conference.d'/>"
                               << "a1|r@conference.d";
    // The parser decodes entities before newInstance sees the element, so members hold the plain
    // characters: &amp; becomes '&' and &lt; becomes '<'.
    QTest::newRow("stanza id, escaped")
        << 58 << "<stanza-id xmlns='urn:xmpp:sid:0' id='a&amp;b&apos;' by='&lt;r&gt;'/>" << "a&b'|<r>";
    // A missing attribute reads as an empty string, which leaves the part before "|" empty.
    QTest::newRow("stanza id without id") << 58 << "<stanza-id xmlns='urn:xmpp:sid:0' by='r@conference.d'/>"
                                          << "|r@conference.d";
    QTest::newRow("stanza id without by") << 58 << "<stanza-id xmlns='urn:xmpp:sid:0' id='a1'/>" << "a1|";
    // An element without namespace or attributes is still read, both members ending up empty.
    // newInstance does not refuse it.
    QTest::newRow("stanza id, bare element") << 58 << "<stanza-id/>" << "|";
    // Attributes other than id and by, and child elements, leave the members unchanged.
    QTest::newRow("stanza id, other attributes ignored")
        << 58 << "<stanza-id xmlns='urn:xmpp:sid:0' id='a1' by='r' extra='x'><child/></stanza-id>" << "a1|r";
    QTest::newRow("remove") << 59 << "<remove xmlns='urn:xmpp:message-correct:0' id='a1'/>" << "a1";
    QTest::newRow("remove without id") << 59 << "<remove xmlns='urn:xmpp:message-correct:0'/>" << "";
    // The clear-history request has no member to fill, so an id attribute on it has no effect.
    QTest::newRow("clear history") << 57 << "<clearHistory xmlns='custom:iq:halvaro:mirelo' id='ignored'/>" << "";
}

void TstStanzaExtensions::newInstance()
{
    QFETCH(int, type);
    QFETCH(QString, element);
    QFETCH(QString, members);
    const ParsedTag parsed(element.toStdString());
    QVERIFY(parsed.root);
    // The caller owns what newInstance returns, so it goes straight into a unique_ptr.
    const Extension made(prototype(type)->newInstance(parsed.root.get()));
    QVERIFY(made);
    // newInstance must build an object of its own type, not some other extension.
    QCOMPARE(made->extensionType(), type);
    QCOMPARE(::members(*made), members);
    // A prototype is not changed by what it reads.
    QCOMPARE(::members(*prototype(type)), type == 58 ? QString("|") : QString());
}

void TstStanzaExtensions::cloneCopiesMembers_data()
{
    QTest::addColumn<Factory>("make");
    QTest::addColumn<QString>("members");

    // Clearing history carries no members, so its clone reports "".
    QTest::newRow("clear history") << Factory([] { return std::make_unique<VClearHistoryStanzaExtension>(); }) << "";
    QTest::newRow("stanza id") << Factory([] { return std::make_unique<VStanzaIdExtension>("a1", "r@c.d"); })
                               << "a1|r@c.d";
    QTest::newRow("remove") << Factory([] { return std::make_unique<VRemoveExtension>("a1"); }) << "a1";
    // The prototype is built with the id "not empty" and then reads an element without an id. The
    // clone must report "", so reading sets the id from the element rather than keeping the
    // prototype's value, and clone copies that state.
    QTest::newRow("remove read without id, then cloned") << Factory([] {
        const ParsedTag parsed("<remove xmlns='urn:xmpp:message-correct:0'/>");
        // The parsed tag and the read object are both gone when the lambda returns. The returned
        // clone must depend on neither.
        const Extension read(VRemoveExtension("not empty").newInstance(parsed.root.get()));
        return Extension(read->clone());
    }) << "";
}

void TstStanzaExtensions::cloneCopiesMembers()
{
    QFETCH(Factory, make);
    QFETCH(QString, members);
    // original is not const, so it can be reset below.
    Extension original = make();
    const Extension copy(original->clone());
    // clone must return a new object, never the original itself.
    QVERIFY(copy.get() != original.get());
    QCOMPARE(copy->extensionType(), original->extensionType());
    QCOMPARE(::members(*copy), members);
    const QString xml = xmlOf(*original);
    // Destroying the original before serialising the copy shows that the copy's members do not
    // live in the original.
    original.reset();
    QCOMPARE(xmlOf(*copy), xml);
}

// The two requests as the device sends them, serialised by gloox's stanzas.
void TstStanzaExtensions::onTheWire()
{
    // The body is the literal text "<remove />". gloox escapes it in the body, while the real
    // removal travels as an element.
    gloox::Message removal(gloox::Message::Groupchat, gloox::JID("mirelo.7@conference.chat.example"), "<remove />");
    // addExtension takes a raw pointer and the stanza becomes the owner, hence release().
    removal.addExtension(std::make_unique<VRemoveExtension>("a1").release());
    const std::unique_ptr<gloox::Tag> removalTag(removal.tag());
    // The comparison is byte for byte, so the order of to, type, body and extension as gloox
    // writes them is part of what is tested.
    QCOMPARE(QString::fromStdString(removalTag->xml()),
             "<message to='mirelo.7@conference.chat.example' type='groupchat'><body>&lt;remove /&gt;</body>"
             "<remove xmlns='urn:xmpp:message-correct:0' id='a1'/></message>");

    // The iq is built with an empty id, and as the tagXml rows show, gloox drops empty attributes,
    // so the expected element has no id.
    gloox::IQ request(gloox::IQ::Set, gloox::JID("chat.example"), "");
    request.addExtension(std::make_unique<VClearHistoryStanzaExtension>().release());
    const std::unique_ptr<gloox::Tag> requestTag(request.tag());
    QCOMPARE(QString::fromStdString(requestTag->xml()),
             "<iq to='chat.example' type='set'><clearHistory xmlns='custom:iq:halvaro:mirelo'/></iq>");
}

// Nothing on standard output or error (partial lines included) and no Qt message, whatever
// the extensions are asked to do.
void TstStanzaExtensions::writesNoLog()
{
    // Qt messages are collected for as long as log lives, which covers all of the work below.
    const LogCapture log;
    const QByteArray output = outputOf([] {
        // Each prototype reads all four elements: its own type, the other two types, and a foreign
        // <x>. Every combination must produce an object without output.
        const std::string elements[] = {
            "<clearHistory xmlns='custom:iq:halvaro:mirelo'/>",
            "<stanza-id xmlns='urn:xmpp:sid:0' id='a1' by='r@conference.d'/>",
            "<remove xmlns='urn:xmpp:message-correct:0' id='a1'/>",
            "<x id='1' by='2'/>",
        };
        for (const int type : {57, 58, 59}) {
            const Extension extension = prototype(type);
            for (const std::string &element : elements) {
                const ParsedTag parsed(element);
                // The result is cloned without a null check, so even a foreign element must yield
                // an extension.
                const Extension made(extension->newInstance(parsed.root.get()));
                const Extension copy(made->clone());
                xmlOf(*copy);
            }
            // newInstance is also given nullptr, and the result is serialised, so an absent
            // element must produce a usable extension without output.
            const Extension fromNothing(extension->newInstance(nullptr));
            xmlOf(*fromNothing);
            xmlOf(*extension);
            // The filter string is discarded; only whether building it writes anything matters.
            extension->filterString();
        }
        // Also runs the full stanza path, a removal serialised inside a gloox Message, under the
        // capture.
        gloox::Message removal(gloox::Message::Groupchat, gloox::JID("r@conference.d"), "<remove />");
        removal.addExtension(std::make_unique<VRemoveExtension>("a1").release());
        const std::unique_ptr<gloox::Tag> tag(removal.tag());
    });
    // The Qt message handler must have seen nothing.
    QCOMPARE(log.messages(), QStringList());
    // Not even a partial line may appear on standard output or error.
    QCOMPARE(output, QByteArray());
}

QTEST_GUILESS_MAIN(TstStanzaExtensions)
#include "tst_stanza_extensions.moc"
