#pragma once

#include "prosody_server.h"
#include "v_remove_extension.h"
#include "v_stanza_id_extension.h"
#include "v_web_socket_connection.h"

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/message.h>
#include <gloox/mucroom.h>
#include <gloox/mucroomhandler.h>
#include <gloox/presence.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// A second participant in the device's room, with a gloox client over ws on a thread of its own.
class RoomGuest : public gloox::ConnectionListener, public gloox::MUCRoomHandler
{
public:
    struct RoomMessage
    {
        QString nick;
        QString body;
        QString stanzaId;
        QString removeId; // of a removal marker, empty without one
    };
    struct RoomPresence
    {
        QString nick;
        gloox::Presence::PresenceType type;
        QString status;
    };

    static QString user() { return QStringLiteral("guest"); }
    static QString password() { return QStringLiteral("guest-s3cr3t"); }

    // The guest account must be registered (user(), password()); the server's host is "localhost".
    RoomGuest(const ProsodyServer &server, const QString &roomBareJid, const QString &resource)
    {
        const gloox::JID jid((user() + "@" + server.domain() + "/" + resource).toStdString());
        client = std::make_unique<gloox::Client>(jid, password().toStdString());
        client->setTls(gloox::TLSDisabled);
        client->setCompression(false);
        client->registerConnectionListener(this);
        // gloox takes ownership of extensions and transport.
        client->registerStanzaExtension(std::make_unique<VStanzaIdExtension>("", "").release());
        client->registerStanzaExtension(std::make_unique<VRemoveExtension>("").release());
        auto tcp =
            std::make_unique<gloox::ConnectionTCPClient>(client->logInstance(), "localhost", server.httpPort());
        auto webSocket = std::make_unique<VWebSocketConnection>(client.get(), tcp.release(), client->logInstance(),
                                                                "localhost");
        webSocket->setPath(ProsodyServer::webSocketPath().toStdString());
        client->setConnectionImpl(webSocket.release());
        room = std::make_unique<gloox::MUCRoom>(client.get(), gloox::JID((roomBareJid + "/guest").toStdString()),
                                                this);
        room->setRequestHistory(0, gloox::MUCRoom::HistoryMaxStanzas);
        worker = std::thread([this] { run(); });
    }

    ~RoomGuest() override
    {
        running = false;
        worker.join();
        room.reset();
        client.reset();
    }

    bool isJoined() const { return joined; }

    void say(const QString &text)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        outgoing << text;
    }

    QList<RoomMessage> messages() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    QList<RoomMessage> messagesFrom(const QString &nick) const
    {
        QList<RoomMessage> result;
        for (const RoomMessage &message : messages()) {
            if (message.nick == nick)
                result << message;
        }
        return result;
    }

    QStringList bodiesFrom(const QString &nick) const
    {
        QStringList result;
        for (const RoomMessage &message : messagesFrom(nick))
            result << message.body;
        return result;
    }

    QList<RoomPresence> presencesOf(const QString &nick) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        QList<RoomPresence> result;
        for (const RoomPresence &presence : presences) {
            if (presence.nick == nick)
                result << presence;
        }
        return result;
    }

    // The device's latest presence as the guest saw it.
    bool lastPresenceIs(const QString &nick, gloox::Presence::PresenceType type, const QString &status) const
    {
        const QList<RoomPresence> seen = presencesOf(nick);
        return !seen.isEmpty() && seen.last().type == type && seen.last().status == status;
    }

private:
    void run()
    {
        client->connect(false);
        while (running) {
            QStringList texts;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                texts.swap(outgoing);
            }
            for (const QString &text : texts)
                room->send(text.toStdString());
            // A room that its creator has not configured yet refuses others: join again.
            if (rejoinAt && std::chrono::steady_clock::now() > *rejoinAt) {
                rejoinAt.reset();
                room->leave();
                room->join();
            }
            if (client->recv(100000) != gloox::ConnNoError)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void onConnect() override { room->join(); }
    void onDisconnect(gloox::ConnectionError) override { joined = false; }
    bool onTLSConnect(const gloox::CertInfo &) override { return true; }

    void handleMUCParticipantPresence(gloox::MUCRoom *, const gloox::MUCRoomParticipant participant,
                                      const gloox::Presence &presence) override
    {
        if (participant.flags & gloox::UserSelf)
            joined = presence.presence() != gloox::Presence::Unavailable;
        const std::lock_guard<std::mutex> lock(mutex);
        presences << RoomPresence{QString::fromStdString(participant.nick->resource()), presence.presence(),
                                  QString::fromStdString(presence.status())};
    }

    void handleMUCMessage(gloox::MUCRoom *, const gloox::Message &message, bool) override
    {
        const auto *stanzaId = message.findExtension<VStanzaIdExtension>(VStanzaIdExtension::EXTENSION_TYPE);
        const auto *removal = message.findExtension<VRemoveExtension>(VRemoveExtension::EXTENSION_TYPE);
        const std::lock_guard<std::mutex> lock(mutex);
        received << RoomMessage{QString::fromStdString(message.from().resource()),
                                QString::fromStdString(message.body()),
                                stanzaId ? QString::fromStdString(stanzaId->getId()) : QString(),
                                removal ? QString::fromStdString(removal->getId()) : QString()};
    }

    bool handleMUCRoomCreation(gloox::MUCRoom *) override { return true; }
    void handleMUCSubject(gloox::MUCRoom *, const std::string &, const std::string &) override {}
    void handleMUCInviteDecline(gloox::MUCRoom *, const gloox::JID &, const std::string &) override {}
    void handleMUCError(gloox::MUCRoom *, gloox::StanzaError) override
    {
        if (!joined)
            rejoinAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
    void handleMUCInfo(gloox::MUCRoom *, int, const std::string &, const gloox::DataForm *) override {}
    void handleMUCItems(gloox::MUCRoom *, const gloox::Disco::ItemList &) override {}

    std::unique_ptr<gloox::Client> client;
    std::unique_ptr<gloox::MUCRoom> room;
    std::atomic<bool> running{true};
    std::atomic<bool> joined{false};
    std::optional<std::chrono::steady_clock::time_point> rejoinAt; // guest thread only
    mutable std::mutex mutex;
    QStringList outgoing;
    QList<RoomMessage> received;
    QList<RoomPresence> presences;
    std::thread worker;
};

