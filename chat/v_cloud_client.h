#pragma once

#include <QObject>
#include <QString>

#include <gloox/connectionlistener.h>
#include <gloox/eventhandler.h>
#include <gloox/mucroomhandler.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gloox {
class Client;
class JID;
class MUCRoom;
} // namespace gloox

// Mirrors the device's conversation into one multi-user chat room (XEP-0045) over XMPP on a
// WebSocket transport, publishes the device status as the status text of its room presence and
// hands the texts of other participants on. The whole XMPP connection lives on a worker thread
// of its own, which reconnects by itself; the public operations are for the main thread.
class VCloudClient : public QObject,
                     public gloox::ConnectionListener,
                     public gloox::EventHandler,
                     public gloox::MUCRoomHandler
{
    Q_OBJECT

public:
    explicit VCloudClient(QObject *parent);
    ~VCloudClient() override;

    // port: the WebSocket endpoint's TCP port on host.
    void start(const QString &user, const QString &password, const QString &domain, const QString &host, int port,
               int xmppPort);
    // Blocks until the worker's current pass ends: up to the 1-s receive or a stalled send
    // (10 s); a connection attempt and the pause after a failed one end at once for it.
    void stop();

    // Commands: queued only while connected, otherwise dropped.
    void sendMessage(const QString &text);
    void deleteLastMessage();
    void clearHistory();

    // Kept in every state, also before start; the presence carries the latest values.
    void setHardwareStatus(bool ethernet, bool ble, bool recording, bool usingArray, bool commentsEnabled,
                           const QString &userName);
    void setIsListeningSpeech(bool speech);

    static QString bool2String(bool value);

Q_SIGNALS:
    // All three are emitted on the worker thread.
    void connected();
    void disconnected();
    void textReceived(const QString &text);

private:
    // Worker thread only, called from inside gloox's connect and recv.
    void onConnect() override;
    void onDisconnect(gloox::ConnectionError error) override;
    bool onTLSConnect(const gloox::CertInfo &info) override;
    void handleEvent(const gloox::Event &event) override;
    void handleMUCParticipantPresence(gloox::MUCRoom *room, const gloox::MUCRoomParticipant participant,
                                      const gloox::Presence &presence) override;
    void handleMUCMessage(gloox::MUCRoom *room, const gloox::Message &message, bool privateMessage) override;
    bool handleMUCRoomCreation(gloox::MUCRoom *room) override;
    void handleMUCSubject(gloox::MUCRoom *room, const std::string &nickname, const std::string &subject) override;
    void handleMUCInviteDecline(gloox::MUCRoom *room, const gloox::JID &invitee, const std::string &reason) override;
    void handleMUCError(gloox::MUCRoom *room, gloox::StanzaError error) override;
    void handleMUCInfo(gloox::MUCRoom *room, int features, const std::string &name,
                       const gloox::DataForm *infoForm) override;
    void handleMUCItems(gloox::MUCRoom *room, const gloox::Disco::ItemList &items) override;

    struct XmppMessage
    {
        enum Kind { SendText = 0, RemoveLast = 1, ClearHistory = 2 };
        int kind;
        std::string text; // UTF-8
    };
    enum State { Disconnected = 0, Connecting = 1, Connected = 2 };
    using Clock = std::chrono::system_clock;

    // Worker thread.
    void xmppThread();
    void startConnectionAttempt();
    void pauseAfterFailedAttempt();
    void refreshPresence(Clock::time_point now, Clock::time_point &presenceTime, bool &presenceSpeech);
    void drainOutgoingQueue();
    void carryOut(const XmppMessage &command);
    void sendRemoval();
    void sendClearHistory();
    void recordStanzaId(const gloox::Message &message);
    // Caller holds mutex.
    QString buildPresenceDocument() const;

    std::shared_ptr<gloox::MUCRoom> room;
    std::shared_ptr<gloox::Client> client;
    std::string serverHost; // UTF-8
    int serverPort = -1;
    std::shared_ptr<gloox::JID> domainJid;
    std::shared_ptr<gloox::JID> roomJid;
    std::atomic<bool> running{false};
    std::shared_ptr<std::thread> worker;
    std::atomic<int> state{Disconnected};
    std::mutex mutex;
    // Wakes the worker's pause after a failed attempt when stop() clears running.
    std::condition_variable stopRequested;
    std::deque<XmppMessage> outgoingQueue;
    bool statusDirty = false;
    bool statusSpeech = false;
    bool statusEthernet = false;
    bool statusBle = false;
    bool statusRecording = false;
    bool statusUsingArray = true;
    bool statusCommentsEnabled = true;
    QString statusUserName;
    // Worker thread only: the last connect or ping answer.
    Clock::time_point lastActivity{};
    std::vector<std::string> stanzaIds;
};
