#pragma once

#include <string>

// RFC 7395 on one side, gloox's stream on the other: gloox writes and parses a classic XMPP
// stream (one header, then stanzas, then the stream's end), while over WebSocket every frame
// holds one complete element and the stream is opened and closed by <open/> and <close/>.
class VXmppFraming
{
public:
    static const std::string NAMESPACE;

    struct Outgoing
    {
        enum Kind {
            TextFrame,
            PingFrame, // gloox's whitespace keep-alive: a text frame of blanks is not XMPP here
        };
        Kind kind = TextFrame;
        std::string text;
    };

    struct Incoming
    {
        // False for an <open/> that is no XML start tag (a nameless attribute, say): the stream
        // cannot go on.
        bool valid = true;
        std::string text;
    };

    // What one of gloox's writes becomes on the wire.
    static Outgoing toServer(const std::string &glooxData);
    // What gloox's parser is given for one text message of the server. Linear in the message.
    static Incoming toClient(const std::string &message);

private:
    static std::string openFromStreamHeader(const std::string &header);
    static Incoming streamHeaderFromOpen(const std::string &open);
};
