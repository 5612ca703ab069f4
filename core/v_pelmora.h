#pragma once

#include "v_drop_file_reader.h"
#include "v_signs_synthesis_facade.h"
#include "v_text_log.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QTimer;
class VAbstractAudioRecorder;
class VAbstractRecognizer;
class VBluetoothController;
class VButtonsController;
class VCloudClient;
class VLedController;
class VModuleSettings;
class VSoundProcessor;
class VTranslator;
class VVAD;

// The central controller: builds and owns every other component, wires them together and is
// the one object the QML scene sees.
class VPelmora : public QObject
{
    Q_OBJECT

    // speech
    Q_PROPERTY(bool activeSoundSourceFound READ isActiveSoundSourceFound NOTIFY activeSoundSourceStatusChanged)
    // screen
    Q_PROPERTY(double fontScale READ fontScale WRITE setFontScale NOTIFY fontScaleChanged)
    // devices
    Q_PROPERTY(bool isUsingMicrophoneArray READ isUsingMicrophoneArray NOTIFY usingMicrophoneArrayChanged)
    Q_PROPERTY(bool bluetoothConnected READ isBluetoothConnected NOTIFY bluetoothConnectionChanged)
    Q_PROPERTY(bool brailleDisplayConnected READ isBrailleDisplayConnected NOTIFY brailleDisplayConnectedChanged)
    // screen
    Q_PROPERTY(double minFontScale READ minFontScale CONSTANT)
    Q_PROPERTY(double maxFontScale READ maxFontScale CONSTANT)
    Q_PROPERTY(double fontScaleStep READ fontScaleStep CONSTANT)
    // sign language
    Q_PROPERTY(bool enableSignsTranslation READ enableSignsTranslation NOTIFY enableSignsTranslationChanged)
    // user
    Q_PROPERTY(QString userName READ getUserName NOTIFY userNameChanged)
    // speech
    Q_PROPERTY(bool recordingAllowed READ isRecordingAllowed WRITE setRecordingAllowed NOTIFY recordingAllowedChanged)
    Q_PROPERTY(bool pushToRecognize READ isPushToRecognize NOTIFY pushToRecognizeChanged)
    // chat
    Q_PROPERTY(bool onlineChatEnabled READ onlineChatEnabled NOTIFY onlineChatEnabledChanged)
    Q_PROPERTY(QString partialRecognitionResult READ getPartialRecognitionResult NOTIFY partialRecognitionResultChanged)
    // sign language
    Q_PROPERTY(QObject *remoteVideoRenderer READ getRemoteVideoRenderer CONSTANT)
    Q_PROPERTY(VSignsSynthesisFacade::CallState signsSynthesisState READ getSignsSynthesisState NOTIFY signsSynthesisStateChanged)

public:
    VPelmora(const QString &soundDirectory, const QString &directoryWithTextLogs,
             const QString &yandexKey, unsigned pressedThreshold, unsigned unpressedThreshold,
             const std::chrono::milliseconds &pollingPeriod, unsigned bluetoothServerPort,
             unsigned deviceId, const QString &microphoneArrayName,
             const QString &monoMicrophoneName, const QString &xmppDomain,
             const QString &xmppHost, unsigned boshPort, unsigned xmppPort,
             const QString &xmppPassword, const QString &vadModelPath, float vadThreshold,
             const QString &signsGrpcTarget, const QString &signsSsoServerUrl,
             const QString &signsGrpcCert, int agcTargetLevelDbfs);
    ~VPelmora() override;

    bool isActiveSoundSourceFound() const { return activeSoundSourceFound; }
    double fontScale() const;
    bool isUsingMicrophoneArray() const { return usingMicrophoneArray; }
    bool isBluetoothConnected() const { return bluetoothConnected; }
    bool isBrailleDisplayConnected() const { return brailleDisplayConnected; }
    double minFontScale() const { return 1; }
    double maxFontScale() const { return 3; }
    double fontScaleStep() const { return 1; }
    QString getUserName() const { return userName; }
    bool isRecordingAllowed() const { return recordingAllowed; }
    bool isPushToRecognize() const { return pushToRecognize; }
    QString getPartialRecognitionResult() const { return partialRecognitionResult; }
    bool onlineChatEnabled() const;
    bool enableSignsTranslation() const;
    QObject *getRemoteVideoRenderer() const;
    VSignsSynthesisFacade::CallState getSignsSynthesisState() const;

    // Called on the main thread for SIGUSR1 (true) and SIGUSR2 (false).
    void enableRecognitionResults(bool enabled);

    // network
    Q_INVOKABLE bool isWifFiConnected() const;
    Q_INVOKABLE bool isEthernetConnected() const;
    // screen
    Q_INVOKABLE void clearVisibleTexts();
    Q_INVOKABLE void addKeyboardInput(const QString &text);
    // USB log
    Q_INVOKABLE void removeLastPhraseFromUsbLog();
    // sign language
    Q_INVOKABLE void synthesizeSignsLanguage(const QString &text, bool wasWritten, float cropRatio);
    // True only while phraseRecognized announces the urgent text and the scene is not to ask for
    // its signing: a request for this version of its file is on its way or has reached the avatar,
    // or the last one failed and the wait before the next has not run out.
    Q_INVOKABLE bool isUrgentTextRepeated() const { return repeatingUrgentText; }

Q_SIGNALS:
    // speech
    void activeSoundSourceStatusChanged();
    void phraseRecognized(QString phrase);
    void systemMessage(QString message);
    // screen
    void fontScaleChanged();
    void clearText();
    void textUp(bool start);
    void textDown();
    void removeLastPhrase();
    // devices
    void usingMicrophoneArrayChanged();
    void bluetoothConnectionChanged();
    void brailleDisplayConnectedChanged();
    // user
    void showUserTexts(QStringList texts);
    void userNameChanged();
    void currentBrailleInputTextChanged(QString newText);
    // speech
    void recordingAllowedChanged();
    void pushToRecognizeChanged();
    // chat
    void onlineChatEnabledChanged();
    // speech
    void partialRecognitionResultChanged();
    void translated(QString text, QString translation);
    // sign language
    void signsSynthesisStateChanged();
    void enableSignsTranslationChanged();

public Q_SLOTS:
    void connectNewBluetoothDevice();
    void setFontScale(double scale);
    void sendHardwareStatusToCloud();
    void setRecordingAllowed(bool allowed);

private Q_SLOTS:
    // speech
    void onPhraseStarted();
    void onPhraseFinished();
    void sendPhraseToBluetoothServer(const QString &phrase);
    // screen
    void onChangeFontSize();
    void onResetFontSize();
    // devices
    void changeMicrophone();
    void setPushToRecognize(bool pushToRecognize);
    void setActiveMicrophone(bool usingMicrophoneArray);
    void setBluetoothConnected(bool connected);
    void setBrailleDisplayConnected(bool connected);
    // drop files
    void checkSosFile();
    void tryToRemoveSosFile();
    // screen
    void onRemoveLastPhrase();
    // demonstration
    void startSimulation(bool start);
    void nextSimulatedPhrase();
    // user texts
    void processUserTexts(const QStringList &texts);
    // chat
    void sendSpeechStatusToCloud();
    void processConnectionToCloudEstablished();
    void processTextFromCloud(const QString &text);
    void enableOnlineChat(bool enable);
    void enableOnlineChatComments(bool enable);
    // settings
    void enableSignsLanguage(bool enable);
    void enableTranslation(bool enable);
    void setTranslationLanguageCode(const QString &code);
    void setRecognitionLanguageCode(const QString &code);
    void clearScreen();
    void setSaveSound(bool save);
    // speech
    void processRecognizedPhrase(const QString &phrase, bool isFinal);
    // sign language
    void saveSignsTokens(const QString &accessToken, const QString &refreshToken,
                         const QDateTime &accessTokenExpires, const QDateTime &refreshTokenExpires);
    // user
    void onNewUserName(const QString &name, bool saveOnDisconnect);
    // devices
    void togglePushToRecognize();
    void onJackConnected(bool conneted);
    void toggleRecordingAllowed();
    void onHardwareMicrophoneButtonPressed(bool pressed);

private:
    // construction steps, in the constructor's order
    void connectButtons();
    void connectPhoneBridge();
    // Builds, registers and starts the recorder of the microphone in use.
    void startAudioRecording();
    void startDropFilePoll();
    void startDemonstrationTimer();
    // Connected whether or not the chat runs, so that switching it on later needs nothing.
    void connectChat();
    // speech
    // The active recorder's frame listener: capture thread.
    void processCapturedFrame(const int16_t *frame);
    // Sets the flag, tells the phone bridge and notifies, in that order.
    void setActiveSoundSourceFound(bool found);
    void showSystemMessage(const QString &text);
    // chat
    void startCloudClient();
    QString deviceAccountName() const;
    // USB log
    QString connectedUsbPath() const;
    QString usbLogPath() const;
    void savePhraseToUsb(const QString &phrase) const;
    // drop files
    // The urgent text's request went and failed (false) or reached the avatar (true).
    void onUrgentSigningOver(bool shown);
    // A new version of the urgent file: asked for at once, with the waits from their start.
    void resetUrgentRetry();
    // demonstration
    void fillSimulationPhrases();

    const unsigned deviceId;
    VAbstractRecognizer *recognizer = nullptr;
    std::shared_ptr<VVAD> vad;
    VSoundProcessor *soundProcessor = nullptr;
    std::shared_ptr<VModuleSettings> settings;
    QNetworkAccessManager *networkAccessManager = nullptr;
    VBluetoothController *bluetoothController = nullptr;
    // Also read for every audio frame on the capture thread.
    std::atomic<bool> recognitionResultsEnabled{true};
    std::shared_ptr<VLedController> ledController;
    bool activeSoundSourceFound = false;
    VTextLog textLog;
    VButtonsController *buttonsController = nullptr;
    std::shared_ptr<VAbstractAudioRecorder> activeRecorder;
    // Capture thread only once construction is over.
    std::vector<int16_t> frameBuffer;
    QString microphoneArrayName;
    QString monoMicrophoneName;
    bool usingMicrophoneArray = true;
    bool pushToRecognize = false;
    bool bluetoothConnected = false;
    bool brailleDisplayConnected = false;
    // Also read for every audio frame on the capture thread; while false frames become silence.
    std::atomic<bool> recordingAllowed{true};
    QString sosFilePath;
    QString messageFilePattern;
    VDropFileReader dropFiles;
    bool repeatingUrgentText = false;
    // Where the signing of the urgent file's current version stands: a version is signed once,
    // and asked for again, after a growing wait, until a request for it has reached the avatar.
    enum class UrgentSigning {
        Wanted, // no request under way: the next announcement after urgentRetryAt asks the scene
        Asked,  // the scene's request comes after its frame (synthesizeSignsLanguage)
        Given,  // part of the facade's waiting text
        Shown,  // in a show-text descriptor sent to the avatar
    };
    UrgentSigning urgentSigning = UrgentSigning::Wanted;
    QString urgentText;
    // The facade's number for the urgent text it was given.
    quint64 urgentTextNumber = 0;
    // After a request for the version went and failed, it is asked for again only once this
    // has expired; each failure doubles the wait, up to a minute.
    QDeadlineTimer urgentRetryAt{qint64(0)};
    std::chrono::milliseconds urgentRetryWait{0};
    QTimer *sosTimer = nullptr;
    QTimer *simulationTimer = nullptr;
    int simulationIndex = 0;
    QStringList simulationPhrases;
    VCloudClient *cloudClient = nullptr;
    QString xmppPassword;
    QString xmppDomain;
    QString xmppHost;
    unsigned boshPort = 0;
    unsigned xmppPort = 0;
    bool cloudHistoryCleared = false;
    QString partialRecognitionResult;
    VTranslator *translator = nullptr;
    QString userName;
    VSignsSynthesisFacade *signsSynthesisFacade = nullptr;
    int agcTargetLevelDbfs = 0;
};
