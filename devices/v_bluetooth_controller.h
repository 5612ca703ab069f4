#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <string>

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// The device's HTTP client of the phone bridge on 127.0.0.1: posts every text and state change,
// polls the phone's settings once a second and reports what the replies hold.
class VBluetoothController : public QObject
{
    Q_OBJECT

public:
    static const QString BLUETOOTH_SERVER_HOST;
    static const QString APPLICATION_JSON;
    static const QString TEXT_PLAIN;
    static const QString LOG_TAG;

    VBluetoothController(QNetworkAccessManager *networkManager, unsigned port, bool pushToRecognize,
                         bool usingMicrophoneArray, bool useDemoMode, bool saveSound,
                         bool enableOnlineChat, bool enableOnlineChatComments,
                         bool enableSignsLanguage, bool enableTranslation,
                         const QString &translationLanguageCode,
                         const QString &recognitionLanguageCode, QObject *parent = nullptr);
    ~VBluetoothController() override = default;

    void publishText(const std::string &phrase);
    void clearVisibleTexts();
    void removeLastPhrase();
    void activeMicrophoneChanged(bool usingMicrophoneArray);
    void fontsScaleChanged(double newScale);
    void pushToRecognizeChanged(bool pushToRecognize);
    void setJackConnected(bool connected);
    void setCurrentUserName(const QString &userName);
    void setRecognizing(bool recognizing);

public Q_SLOTS:
    void powerLevelChanged(uchar percent);

Q_SIGNALS:
    void newPushToRecognize(bool pushToRecognize);
    void newActiveMicrophone(bool usingMicrophoneArray);
    void newFontsScale(double newScale);
    void newBluetoothConnectionStatus(bool bluetoothConnected);
    void newBrailleDisplayConnectionStatus(bool brailleDisplayConnected);
    void newUserTexts(QStringList texts);
    void newUserName(QString name, bool saveOnDisconnect);
    void currentBrailleInputTextChanged(QString newText);
    void newUseDemoMode(bool useDemoMode);
    void newSaveSound(bool saveSound);
    void clearScreen();
    void newEnableOnlineChat(bool enable);
    void newEnableOnlineChatComments(bool enable);
    void newEnableSignsLanguage(bool enable);
    void newEnableTranslation(bool enable);
    void newTranslationLanguageCode(QString code);
    void newRecognitionLanguageCode(QString code);

private Q_SLOTS:
    void requestNewSettings();
    void processSettingsResponse(QNetworkReply *reply);

private:
    void applySettings(const QJsonObject &settings);

    const QUrl textUrl;
    const QUrl clearTextsUrl;
    const QUrl removeLastUrl;
    const QUrl microphoneUrl;
    const QUrl fontsUrl;
    const QUrl settingsUrl;
    const QUrl userNameUrl;
    const QUrl pushToRecognizeUrl;
    const QUrl powerLevelUrl;
    const QUrl jackConnectedUrl;
    const QUrl recognizingUrl;
    QNetworkAccessManager *networkManager = nullptr;
    QTimer *settingsTimer = nullptr;
    bool pushToRecognize = false;
    bool usingMicrophoneArray = true;
    double fontsScale = 1.0;
    bool bluetoothConnected = false;
    bool brailleDisplayConnected = false;
    QString currentBrailleInput;
    bool useDemoMode = false;
    bool saveSound = false;
    bool enableOnlineChat = false;
    bool enableOnlineChatComments = false;
    bool enableSignsLanguage = false;
    bool enableTranslation = false;
    QString translationLanguageCode;
    QString recognitionLanguageCode;
};
