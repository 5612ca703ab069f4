#include "v_cloud_client.h"

#include "v_clear_history_stanza_extension.h"
#include "v_remove_extension.h"
#include "v_stanza_id_extension.h"
#include "v_tcp_connection.h"
#include "v_web_socket_connection.h"

#include <QXmlStreamWriter>

#include <gloox/client.h>
#include <gloox/event.h>
#include <gloox/iq.h>
#include <gloox/jid.h>
#include <gloox/message.h>
#include <gloox/mucroom.h>

#include <csignal>
#include <iostream>
#include <optional>

#include <pthread.h>

namespace {

using namespace std::chrono_literals;

constexpr auto PRESENCE_REFRESH = 30s;
constexpr auto PING_INTERVAL = 10s;
constexpr auto SILENCE_LIMIT = 20s;
constexpr auto PAUSE_AFTER_FAILED_ATTEMPT = 5s;
// Bounds the name lookup, and apart from it the TCP handshake with each of the host's addresses:
// without it a host that never answers would hold the attempt (and stop()) for the kernel's two
// minutes, and one silent address would keep the others untried.
constexpr auto CONNECT_TIMEOUT = 10s;
constexpr int RECEIVE_TIMEOUT_US = 1000000;

const std::string WEB_SOCKET_PATH = "/ws/";
const std::string CLIENT_RESOURCE = "device";
const std::string REMOVE_BODY = "<remove />";
// gloox's name for the body without an xml:lang of its own.
const std::string DEFAULT_LANGUAGE = "default";

} // namespace

VCloudClient::VCloudClient(QObject *parent) : QObject(parent) {}

VCloudClient::~VCloudClient()
{
    stop();
}

void VCloudClient::start(const QString &user, const QString &password, const QString &domain, const QString &host,
                         int port, int xmppPort)
{
    if (running)
        return;
    // gloox writes with ::send: after the server has closed, SIGPIPE would end the process.
    std::signal(SIGPIPE, SIG_IGN);

    serverHost = host.toStdString();
    serverPort = port;
    const std::string userName = user.toStdString();
    const std::string domainName = domain.toStdString();
    domainJid = std::make_shared<gloox::JID>(domainName);

    const gloox::JID clientJid(userName + "@" + domainName + "/" + CLIENT_RESOURCE);
    client = std::make_shared<gloox::Client>(clientJid, password.toStdString(), xmppPort);
    // The WebSocket transport brings its own TLS; STARTTLS and stream compression would sit
    // inside the framing, where the server does not offer them.
    client->setTls(gloox::TLSDisabled);
    client->setCompression(false);
    client->registerConnectionListener(this);
    // The client owns the registered extensions.
    client->registerStanzaExtension(std::make_unique<VClearHistoryStanzaExtension>().release());
    client->registerStanzaExtension(std::make_unique<VStanzaIdExtension>(std::string(), std::string()).release());
    client->registerStanzaExtension(std::make_unique<VRemoveExtension>(std::string()).release());

    roomJid = std::make_shared<gloox::JID>(userName + "@conference." + domainName + "/" + userName);
    room = std::make_shared<gloox::MUCRoom>(client.get(), *roomJid, nullptr, nullptr);
    room->registerMUCRoomHandler(this);
    room->setRequestHistory(0, gloox::MUCRoom::HistoryMaxStanzas);

    running = true;
    worker = std::make_shared<std::thread>(&VCloudClient::xmppThread, this);
}

void VCloudClient::stop()
{
    if (running) {
        {
            // Under mutex: a worker about to pause cannot miss it.
            const std::lock_guard<std::mutex> lock(mutex);
            running = false;
        }
        stopRequested.notify_all();
        worker->join();
        worker.reset();
    }
    room.reset();
    client.reset();
    domainJid.reset();
    roomJid.reset();
    state = Disconnected;
    const std::lock_guard<std::mutex> lock(mutex);
    outgoingQueue.clear();
}

void VCloudClient::sendMessage(const QString &text)
{
    if (state != Connected || text.isEmpty())
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    outgoingQueue.push_back({XmppMessage::SendText, text.toStdString()});
}

void VCloudClient::deleteLastMessage()
{
    if (state != Connected)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!stanzaIds.empty())
        outgoingQueue.push_back({XmppMessage::RemoveLast, std::string()});
}

void VCloudClient::clearHistory()
{
    if (state != Connected)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    outgoingQueue.push_back({XmppMessage::ClearHistory, std::string()});
}

void VCloudClient::setHardwareStatus(bool ethernet, bool ble, bool recording, bool usingArray, bool commentsEnabled,
                                     const QString &userName)
{
    const std::lock_guard<std::mutex> lock(mutex);
    statusEthernet = ethernet;
    statusBle = ble;
    statusRecording = recording;
    statusUsingArray = usingArray;
    statusCommentsEnabled = commentsEnabled;
    statusUserName = userName;
    statusDirty = true;
}

void VCloudClient::setIsListeningSpeech(bool speech)
{
    const std::lock_guard<std::mutex> lock(mutex);
    statusSpeech = speech;
    statusDirty = true;
}

QString VCloudClient::bool2String(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

void VCloudClient::xmppThread()
{
    pthread_setname_np(pthread_self(), "pel-chat");
    Clock::time_point presenceTime = Clock::now();
    Clock::time_point pingTime = presenceTime;
    bool presenceSpeech = false;
    do {
        if (state == Disconnected) {
            startConnectionAttempt();
        } else if (state == Connected) {
            const Clock::time_point now = Clock::now();
            refreshPresence(now, presenceTime, presenceSpeech);
            drainOutgoingQueue();
            if (now - pingTime > PING_INTERVAL) {
                client->xmppPing(*domainJid, this);
                pingTime = now;
            }
        }
        const gloox::ConnectionError result = client->recv(RECEIVE_TIMEOUT_US);
        if (state == Connected && Clock::now() - lastActivity > SILENCE_LIMIT)
            client->disconnect();
        std::cout << "recv: " << static_cast<int>(result) << std::endl;
    } while (running);
}

void VCloudClient::startConnectionAttempt()
{
    {
        // Commands queued for an earlier connection are dropped.
        const std::lock_guard<std::mutex> lock(mutex);
        outgoingQueue.clear();
    }
    state = Connecting;
    // The attempt gives up as soon as stop() asks.
    auto tcp = std::make_unique<VTcpConnection>(client->logInstance(), serverHost, serverPort, CONNECT_TIMEOUT,
                                                [this] { return running.load(); });
    auto webSocket =
        std::make_unique<VWebSocketConnection>(client.get(), tcp.release(), client->logInstance(), serverHost);
    webSocket->setPath(WEB_SOCKET_PATH);
    webSocket->setTls(true);
    webSocket->setCertificateCheck([this](const gloox::CertInfo &info) { return onTLSConnect(info); });
    // The client owns the transport from here and releases the previous attempt's.
    client->setConnectionImpl(webSocket.release());
    client->connect(false);
}

void VCloudClient::refreshPresence(Clock::time_point now, Clock::time_point &presenceTime, bool &presenceSpeech)
{
    std::optional<QString> document;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (statusDirty || now - presenceTime > PRESENCE_REFRESH) {
            presenceSpeech = statusSpeech;
            statusDirty = false;
            document = buildPresenceDocument();
            presenceTime = now;
        }
    }
    if (!document)
        return;
    room->setPresence(presenceSpeech ? gloox::Presence::DND : gloox::Presence::Available, document->toStdString());
}

void VCloudClient::drainOutgoingQueue()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        if (outgoingQueue.empty())
            return;
        const XmppMessage command = outgoingQueue.front();
        outgoingQueue.pop_front();
        lock.unlock();
        carryOut(command);
    }
}

void VCloudClient::carryOut(const XmppMessage &command)
{
    switch (command.kind) {
    case XmppMessage::SendText:
        room->send(command.text);
        break;
    case XmppMessage::RemoveLast:
        sendRemoval();
        break;
    case XmppMessage::ClearHistory:
        sendClearHistory();
        break;
    default:
        break;
    }
}

void VCloudClient::sendRemoval()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (stanzaIds.empty()) {
        std::cout << "No messages to remove" << std::endl;
        return;
    }
    gloox::Message message(gloox::Message::Groupchat, roomJid->bareJID(), REMOVE_BODY, std::string(), std::string(),
                           std::string());
    // The message owns its extensions.
    message.addExtension(std::make_unique<VRemoveExtension>(stanzaIds.back()).release());
    stanzaIds.pop_back();
    client->send(message);
}

void VCloudClient::sendClearHistory()
{
    // Every IQ needs an id (RFC 6120); a server answers one without it with bad-request.
    gloox::IQ request(gloox::IQ::Set, *domainJid, client->getID());
    request.addExtension(std::make_unique<VClearHistoryStanzaExtension>().release());
    client->send(request);
    const std::lock_guard<std::mutex> lock(mutex);
    stanzaIds.clear();
}

QString VCloudClient::buildPresenceDocument() const
{
    QString document;
    QXmlStreamWriter writer(&document);
    writer.writeStartDocument(QStringLiteral("1.0"));
    writer.writeEmptyElement(QStringLiteral("hardware"));
    // The status knows the wired link only; a device without it is taken to be on WLAN.
    writer.writeAttribute(QStringLiteral("wifi"), bool2String(!statusEthernet));
    writer.writeAttribute(QStringLiteral("ble"), bool2String(statusBle));
    writer.writeAttribute(QStringLiteral("recording"), bool2String(statusRecording));
    writer.writeAttribute(QStringLiteral("usingArray"), bool2String(statusUsingArray));
    writer.writeAttribute(QStringLiteral("commentsEnabled"), bool2String(statusCommentsEnabled));
    writer.writeAttribute(QStringLiteral("userName"), statusUserName);
    // Closes the element and ends the text with one line feed.
    writer.writeEndDocument();
    return document;
}

void VCloudClient::onConnect()
{
    room->join(gloox::Presence::Available, std::string(), 0);
    std::cout << "connected to XMPP server" << std::endl;
    lastActivity = Clock::now();
    state = Connected;
    Q_EMIT connected();
}

void VCloudClient::onDisconnect(gloox::ConnectionError error)
{
    std::cout << "disconnected from XMPP server: " << static_cast<int>(error) << std::endl;
    Q_EMIT disconnected();
    // gloox's room does not notice the end of the connection: it would still count itself
    // joined and ignore the next join. Leaving now, with no connection to carry the presence,
    // resets it without a word to the server (whose room may be gone by the next connection).
    room->leave();
    if (state == Connecting)
        pauseAfterFailedAttempt();
    state = Disconnected;
}

void VCloudClient::pauseAfterFailedAttempt()
{
    // A spurious wake-up does not shorten the pause; stop() ends it at once.
    std::unique_lock<std::mutex> lock(mutex);
    stopRequested.wait_for(lock, PAUSE_AFTER_FAILED_ATTEMPT, [this] { return !running; });
}

bool VCloudClient::onTLSConnect(const gloox::CertInfo &info)
{
    return info.status == gloox::CertOk;
}

void VCloudClient::handleEvent(const gloox::Event &event)
{
    if (event.eventType() == gloox::Event::PingPong)
        lastActivity = Clock::now();
}

void VCloudClient::handleMUCParticipantPresence(gloox::MUCRoom *, const gloox::MUCRoomParticipant,
                                                const gloox::Presence &)
{
}

void VCloudClient::handleMUCMessage(gloox::MUCRoom *, const gloox::Message &message, bool)
{
    const std::string body = message.body(DEFAULT_LANGUAGE);
    std::cout << "XMPP message " << body << std::endl;
    if (body.empty()) {
        std::cout << "Skipping XML message" << std::endl;
        return;
    }
    if (body != REMOVE_BODY)
        recordStanzaId(message);
    else
        std::cout << "Not adding ID of remove message" << std::endl;

    bool commentsEnabled = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        commentsEnabled = statusCommentsEnabled;
    }
    if (commentsEnabled && message.from().resource() != client->jid().username())
        Q_EMIT textReceived(QString::fromStdString(body));
}

void VCloudClient::recordStanzaId(const gloox::Message &message)
{
    const auto *stanzaId = message.findExtension<VStanzaIdExtension>(VStanzaIdExtension::EXTENSION_TYPE);
    if (!stanzaId)
        return;
    std::cout << "ID: " << stanzaId->getId() << std::endl;
    const std::lock_guard<std::mutex> lock(mutex);
    stanzaIds.push_back(stanzaId->getId());
}

bool VCloudClient::handleMUCRoomCreation(gloox::MUCRoom *)
{
    return true;
}

void VCloudClient::handleMUCSubject(gloox::MUCRoom *, const std::string &, const std::string &) {}

void VCloudClient::handleMUCInviteDecline(gloox::MUCRoom *, const gloox::JID &, const std::string &) {}

void VCloudClient::handleMUCError(gloox::MUCRoom *, gloox::StanzaError error)
{
    std::cerr << "XMPP MUC error: " << static_cast<int>(error) << std::endl;
}

void VCloudClient::handleMUCInfo(gloox::MUCRoom *, int, const std::string &, const gloox::DataForm *) {}

void VCloudClient::handleMUCItems(gloox::MUCRoom *, const gloox::Disco::ItemList &) {}
