#include "v_bluetooth_controller.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

const QString VBluetoothController::BLUETOOTH_SERVER_HOST = QStringLiteral("http://127.0.0.1:%1/%2");
const QString VBluetoothController::APPLICATION_JSON = QStringLiteral("application/json");
const QString VBluetoothController::TEXT_PLAIN = QStringLiteral("text/plain");
const QString VBluetoothController::LOG_TAG = QStringLiteral("[VBluetoothController]");

namespace {

constexpr int SETTINGS_INTERVAL_MS = 1000;
// A bridge that takes the connection and never answers would otherwise hold every poll, and the
// six connections per host that QNetworkAccessManager opens, for good; with it a stuck poll is an
// ordinary failed one.
constexpr int TRANSFER_TIMEOUT_MS = 2000;
// The settings reply is a few hundred bytes, the other answers carry nothing: a bridge that sends
// more is cut off rather than buffered. The property marks a reply cut off so.
constexpr qint64 MAX_REPLY_BYTES = 64 * 1024;
const char *const TOO_LARGE_PROPERTY = "pelmoraTooLarge";

const QString USER_NAME_PREFIX = QStringLiteral("//");
const QString SAVED_USER_NAME_PREFIX = QStringLiteral("///");

using FormItems = QList<QPair<QString, QString>>;

QUrl endpointUrl(unsigned port, const QString &endpoint)
{
    return QUrl(VBluetoothController::BLUETOOTH_SERVER_HOST.arg(QString::number(port), endpoint));
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

QString number(double value)
{
    return QString::number(value, 'g', 6);
}

// QUrlQuery reads "%41" in a value as an encoded "A" and leaves '[' and ']' alone; encoding
// everything outside a query's own characters first keeps each key and value as given. A null
// value would lose its equals sign.
QString queryComponent(const QString &text)
{
    const QByteArray encoded = QUrl::toPercentEncoding(text, "!$'()*+,;:@/?");
    return encoded.isEmpty() ? QStringLiteral("") : QString::fromLatin1(encoded);
}

QByteArray formBody(const FormItems &items)
{
    QUrlQuery query;
    for (const auto &[key, value] : items)
        query.addQueryItem(queryComponent(key), queryComponent(value));
    return query.toString(QUrl::FullyEncoded).toUtf8();
}

QNetworkReply *post(QNetworkAccessManager *manager, const QUrl &url, const QString &contentType,
                    const QByteArray &body)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setTransferTimeout(TRANSFER_TIMEOUT_MS);
    QNetworkReply *const reply = manager->post(request, body);
    reply->setReadBufferSize(MAX_REPLY_BYTES + 1);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received) {
        if (received <= MAX_REPLY_BYTES || reply->property(TOO_LARGE_PROPERTY).toBool())
            return;
        reply->setProperty(TOO_LARGE_PROPERTY, true);
        reply->abort();
    });
    return reply;
}

// The bridge's answers to state reports carry nothing for the device.
void postAndRelease(QNetworkAccessManager *manager, const QUrl &url, const QString &contentType,
                    const QByteArray &body)
{
    QNetworkReply *const reply = post(manager, url, contentType, body);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

// A present member of the wrong JSON type reads as false, 0 or the empty text.
void convert(const QJsonValue &json, bool &value)
{
    value = json.toBool(false);
}

void convert(const QJsonValue &json, double &value)
{
    value = json.toDouble(0.0);
}

void convert(const QJsonValue &json, QString &value)
{
    value = json.toString();
}

template <typename T>
bool readSetting(const QJsonObject &settings, const QString &key, T &value)
{
    const auto member = settings.constFind(key);
    if (member == settings.constEnd())
        return false;
    convert(member.value(), value);
    return true;
}

struct UserEntries
{
    QList<QPair<QString, bool>> names; // name, saveOnDisconnect
    QStringList texts;
};

UserEntries readUserEntries(const QJsonArray &entries)
{
    UserEntries result;
    for (const QJsonValue &entry : entries) {
        const QString text = entry.toString();
        if (text.startsWith(SAVED_USER_NAME_PREFIX))
            result.names.append({text.mid(SAVED_USER_NAME_PREFIX.size()), true});
        else if (text.startsWith(USER_NAME_PREFIX))
            result.names.append({text.mid(USER_NAME_PREFIX.size()), false});
        else
            result.texts.append(text);
    }
    return result;
}

} // namespace

VBluetoothController::VBluetoothController(
    QNetworkAccessManager *networkManager, unsigned port, bool pushToRecognize,
    bool usingMicrophoneArray, bool useDemoMode, bool saveSound, bool enableOnlineChat,
    bool enableOnlineChatComments, bool enableSignsLanguage, bool enableTranslation,
    const QString &translationLanguageCode, const QString &recognitionLanguageCode, QObject *parent)
    : QObject(parent),
      textUrl(endpointUrl(port, QStringLiteral("text"))),
      clearTextsUrl(endpointUrl(port, QStringLiteral("clear_texts"))),
      removeLastUrl(endpointUrl(port, QStringLiteral("remove_last"))),
      microphoneUrl(endpointUrl(port, QStringLiteral("microphone"))),
      fontsUrl(endpointUrl(port, QStringLiteral("fonts"))),
      settingsUrl(endpointUrl(port, QStringLiteral("settings"))),
      userNameUrl(endpointUrl(port, QStringLiteral("userName"))),
      pushToRecognizeUrl(endpointUrl(port, QStringLiteral("pushToRecognize"))),
      powerLevelUrl(endpointUrl(port, QStringLiteral("powerLevel"))),
      jackConnectedUrl(endpointUrl(port, QStringLiteral("jackConnected"))),
      recognizingUrl(endpointUrl(port, QStringLiteral("recognizing"))),
      networkManager(networkManager),
      settingsTimer(new QTimer(this)),
      pushToRecognize(pushToRecognize),
      usingMicrophoneArray(usingMicrophoneArray),
      useDemoMode(useDemoMode),
      saveSound(saveSound),
      enableOnlineChat(enableOnlineChat),
      enableOnlineChatComments(enableOnlineChatComments),
      enableSignsLanguage(enableSignsLanguage),
      enableTranslation(enableTranslation),
      translationLanguageCode(translationLanguageCode),
      recognitionLanguageCode(recognitionLanguageCode)
{
    settingsTimer->setInterval(SETTINGS_INTERVAL_MS);
    connect(settingsTimer, &QTimer::timeout, this, &VBluetoothController::requestNewSettings);
    settingsTimer->start();
}

void VBluetoothController::publishText(const std::string &phrase)
{
    const QJsonObject chat{{QStringLiteral("phrase"), QString::fromStdString(phrase)}};
    const QJsonDocument document(QJsonObject{{QStringLiteral("chat"), chat}});
    postAndRelease(networkManager, textUrl, APPLICATION_JSON, document.toJson(QJsonDocument::Indented));
}

void VBluetoothController::clearVisibleTexts()
{
    postAndRelease(networkManager, clearTextsUrl, TEXT_PLAIN, QByteArray());
}

void VBluetoothController::removeLastPhrase()
{
    postAndRelease(networkManager, removeLastUrl, TEXT_PLAIN, QByteArray());
}

void VBluetoothController::activeMicrophoneChanged(bool usingMicrophoneArray)
{
    this->usingMicrophoneArray = usingMicrophoneArray;
    postAndRelease(networkManager, microphoneUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("usingMicrophoneArray"), flag(usingMicrophoneArray)}}));
}

void VBluetoothController::fontsScaleChanged(double newScale)
{
    fontsScale = newScale;
    postAndRelease(networkManager, fontsUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("newScale"), number(newScale)}}));
}

void VBluetoothController::pushToRecognizeChanged(bool pushToRecognize)
{
    this->pushToRecognize = pushToRecognize;
    postAndRelease(networkManager, pushToRecognizeUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("pushToRecognize"), flag(pushToRecognize)}}));
}

void VBluetoothController::setJackConnected(bool connected)
{
    postAndRelease(networkManager, jackConnectedUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("jackConnected"), flag(connected)}}));
}

void VBluetoothController::setCurrentUserName(const QString &userName)
{
    postAndRelease(networkManager, userNameUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("username"), userName}}));
}

void VBluetoothController::setRecognizing(bool recognizing)
{
    postAndRelease(networkManager, recognizingUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("recognizing"), flag(recognizing)}}));
}

void VBluetoothController::powerLevelChanged(uchar percent)
{
    postAndRelease(networkManager, powerLevelUrl, TEXT_PLAIN,
                   formBody({{QStringLiteral("powerLevel"), QString::number(percent)}}));
}

void VBluetoothController::requestNewSettings()
{
    const QByteArray body = formBody({
        {QStringLiteral("pushToRecognize"), flag(pushToRecognize)},
        {QStringLiteral("usingMicrophoneArray"), flag(usingMicrophoneArray)},
        {QStringLiteral("fontsScale"), number(fontsScale)},
        {QStringLiteral("bluetoothConnected"), flag(bluetoothConnected)},
        {QStringLiteral("brailleDisplayConnected"), flag(brailleDisplayConnected)},
        {QStringLiteral("useDemoMode"), flag(useDemoMode)},
        {QStringLiteral("saveSound"), flag(saveSound)},
        {QStringLiteral("enableOnlineChat"), flag(enableOnlineChat)},
        {QStringLiteral("enableOnlineChatComments"), flag(enableOnlineChatComments)},
        {QStringLiteral("enableSignsLanguage"), flag(enableSignsLanguage)},
        {QStringLiteral("enableTranslation"), flag(enableTranslation)},
        {QStringLiteral("translationLanguageCode"), translationLanguageCode},
        {QStringLiteral("recognitionLanguageCode"), recognitionLanguageCode},
    });
    QNetworkReply *const reply = post(networkManager, settingsUrl, TEXT_PLAIN, body);
    // The reply is the context, so this may go first while a poll is in flight: then the
    // reply is only released.
    const QPointer<VBluetoothController> self(this);
    connect(
        reply, &QNetworkReply::finished, reply,
        [self, reply] {
            if (self)
                self->processSettingsResponse(reply);
            else
                reply->deleteLater();
        },
        Qt::DirectConnection);
}

void VBluetoothController::processSettingsResponse(QNetworkReply *reply)
{
    // Also when it arrived whole before the progress report could cut it off.
    if (reply->property(TOO_LARGE_PROPERTY).toBool() || reply->bytesAvailable() > MAX_REPLY_BYTES)
        qCritical() << LOG_TAG << "Failed to get settings from BLE server:"
                    << QStringLiteral("reply longer than %1 bytes").arg(MAX_REPLY_BYTES);
    else if (reply->error() != QNetworkReply::NoError)
        qCritical() << LOG_TAG << "Failed to get settings from BLE server:" << reply->errorString();
    else
        applySettings(QJsonDocument::fromJson(reply->readAll()).object());
    reply->deleteLater();
}

// Every present value is stored and reported, also an unchanged one: the receivers drop repeats.
void VBluetoothController::applySettings(const QJsonObject &settings)
{
    if (readSetting(settings, QStringLiteral("pushToRecognize"), pushToRecognize))
        Q_EMIT newPushToRecognize(pushToRecognize);
    if (readSetting(settings, QStringLiteral("usingMicrophoneArray"), usingMicrophoneArray))
        Q_EMIT newActiveMicrophone(usingMicrophoneArray);
    if (readSetting(settings, QStringLiteral("fontsScale"), fontsScale))
        Q_EMIT newFontsScale(fontsScale);
    if (readSetting(settings, QStringLiteral("bluetoothConnected"), bluetoothConnected))
        Q_EMIT newBluetoothConnectionStatus(bluetoothConnected);
    if (readSetting(settings, QStringLiteral("brailleDisplayConnected"), brailleDisplayConnected))
        Q_EMIT newBrailleDisplayConnectionStatus(brailleDisplayConnected);
    if (readSetting(settings, QStringLiteral("useDemoMode"), useDemoMode))
        Q_EMIT newUseDemoMode(useDemoMode);
    if (readSetting(settings, QStringLiteral("saveSound"), saveSound))
        Q_EMIT newSaveSound(saveSound);
    if (readSetting(settings, QStringLiteral("enableOnlineChat"), enableOnlineChat))
        Q_EMIT newEnableOnlineChat(enableOnlineChat);
    if (readSetting(settings, QStringLiteral("enableOnlineChatComments"), enableOnlineChatComments))
        Q_EMIT newEnableOnlineChatComments(enableOnlineChatComments);
    if (readSetting(settings, QStringLiteral("enableSignsLanguage"), enableSignsLanguage))
        Q_EMIT newEnableSignsLanguage(enableSignsLanguage);
    if (readSetting(settings, QStringLiteral("enableTranslation"), enableTranslation))
        Q_EMIT newEnableTranslation(enableTranslation);
    if (readSetting(settings, QStringLiteral("translationLanguageCode"), translationLanguageCode))
        Q_EMIT newTranslationLanguageCode(translationLanguageCode);
    if (readSetting(settings, QStringLiteral("recognitionLanguageCode"), recognitionLanguageCode))
        Q_EMIT newRecognitionLanguageCode(recognitionLanguageCode);

    const auto userTexts = settings.constFind(QStringLiteral("userTexts"));
    if (userTexts != settings.constEnd()) {
        const UserEntries entries = readUserEntries(userTexts.value().toArray());
        for (const auto &[name, saveOnDisconnect] : entries.names)
            Q_EMIT newUserName(name, saveOnDisconnect);
        if (!entries.texts.isEmpty())
            Q_EMIT newUserTexts(entries.texts);
    }

    QString brailleInput;
    if (readSetting(settings, QStringLiteral("currentBrailleInput"), brailleInput)
        && brailleInput != currentBrailleInput) {
        currentBrailleInput = brailleInput;
        Q_EMIT currentBrailleInputTextChanged(currentBrailleInput);
    }

    if (settings.value(QStringLiteral("clearScreen")).toBool(false))
        Q_EMIT clearScreen();
}
