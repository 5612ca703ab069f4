#include "v_pelmora.h"

#include "v_audio_recorder.h"
#include "v_bluetooth_controller.h"
#include "v_demonstration_dialogues.h"
#include "v_buttons_controller.h"
#include "v_cloud_client.h"
#include "v_led_controller.h"
#include "v_microphone_array_recorder.h"
#include "v_module_settings.h"
#include "v_network_probe.h"
#include "v_sound_processor.h"
#include "v_translator.h"
#include "v_usb_log.h"
#include "v_vad.h"
#include "v_yandex_recognizer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace {

constexpr int64_t HANGOVER_MS = 400;
constexpr int64_t MAX_PHRASE_S = 45;
constexpr int SOS_POLL_MS = 1000;
constexpr int SIMULATION_TICK_MS = 3000;
constexpr int MESSAGE_FILE_COUNT = 10;
// Waits before the urgent text's signing is asked for again after a failure: from one second,
// doubled at each failure, up to a minute. A device that signs in or opens a session with
// every poll while the service refuses it would hammer the service, which may lock the account.
constexpr std::chrono::milliseconds FIRST_URGENT_RETRY_WAIT{1000};
constexpr std::chrono::milliseconds LONGEST_URGENT_RETRY_WAIT{60000};

const QChar TYPED_TEXT_PREFIX = QLatin1Char('+');

void printStatus(const char *what, bool value)
{
    std::cout << what << (value ? 1 : 0) << std::endl;
}

QString withoutTypedPrefix(const QString &text)
{
    return text.startsWith(TYPED_TEXT_PREFIX) ? text.mid(1) : text;
}

// A final text as a sentence: trimmed, ending in a full stop, its first letter upper case.
QString toSentence(const QString &text)
{
    QString sentence = text.trimmed();
    if (sentence.isEmpty())
        return sentence;
    if (!sentence.endsWith(QLatin1Char('.')))
        sentence += QLatin1Char('.');
    sentence[0] = sentence[0].toUpper();
    return sentence;
}

// The detector cannot be built: the program cannot work without it, so the error names the file.
std::shared_ptr<VVAD> makeDetector(int sampleRate, const QString &modelPath, float threshold)
{
    try {
        return std::make_shared<VVAD>(sampleRate, modelPath.toStdString(), threshold);
    } catch (const std::exception &error) {
        throw std::runtime_error(QStringLiteral("Cannot load the voice-activity model \"%1\": %2")
                                     .arg(modelPath, QString::fromUtf8(error.what()))
                                     .toStdString());
    }
}

} // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "the capture thread reads the flags lock-free");


// ---- Construction and destruction ----

VPelmora::VPelmora(const QString &soundDirectory, const QString &directoryWithTextLogs,
                   const QString &yandexKey, unsigned pressedThreshold,
                   unsigned unpressedThreshold, const std::chrono::milliseconds &pollingPeriod,
                   unsigned bluetoothServerPort, unsigned deviceId,
                   const QString &microphoneArrayName, const QString &monoMicrophoneName,
                   const QString &xmppDomain, const QString &xmppHost, unsigned boshPort,
                   unsigned xmppPort, const QString &xmppPassword, const QString &vadModelPath,
                   float vadThreshold, const QString &signsGrpcTarget,
                   const QString &signsSsoServerUrl, const QString &signsGrpcCert,
                   int agcTargetLevelDbfs)
    : QObject(nullptr)
    , deviceId(deviceId)
{
    settings = std::make_shared<VModuleSettings>();
    networkAccessManager = new QNetworkAccessManager(this);
    bluetoothController = new VBluetoothController(
        networkAccessManager, bluetoothServerPort, false, settings->usingMicrophoneArray(),
        settings->useDemoMode(), settings->saveSound(), settings->onlineChatEnabled(),
        settings->onlineChatCommentsEnabled(), settings->signsLanguageEnabled(), settings->translationEnabled(),
        settings->translationLanguageCode(), settings->recognitionLanguageCode(), this);
    recognitionResultsEnabled = true;
    ledController = std::make_shared<VLedController>();
    buttonsController = new VButtonsController(pressedThreshold, unpressedThreshold, pollingPeriod, this);

    this->microphoneArrayName = microphoneArrayName;
    this->monoMicrophoneName = monoMicrophoneName;
    usingMicrophoneArray = settings->usingMicrophoneArray();
    pushToRecognize = false;
    bluetoothConnected = false;
    brailleDisplayConnected = false;
    recordingAllowed = true;

    sosTimer = new QTimer(this);
    simulationIndex = 0;

    cloudClient = new VCloudClient(this);
    this->xmppPassword = xmppPassword;
    this->xmppDomain = xmppDomain;
    this->xmppHost = xmppHost;
    this->boshPort = boshPort;
    this->xmppPort = xmppPort;
    cloudHistoryCleared = false;

    this->agcTargetLevelDbfs = agcTargetLevelDbfs;

    userName = settings->userName();

    signsSynthesisFacade = new VSignsSynthesisFacade(
        signsGrpcTarget, signsSsoServerUrl, signsGrpcCert, deviceAccountName(), xmppPassword,
        settings->signsAccessToken(), settings->signsRefreshToken(), settings->signsAccessTokenExpires(),
        settings->signsRefreshTokenExpires(), this);

    connect(signsSynthesisFacade, &VSignsSynthesisFacade::newTokens, this, &VPelmora::saveSignsTokens);
    connect(signsSynthesisFacade, &VSignsSynthesisFacade::callStateChanged, this, &VPelmora::signsSynthesisStateChanged);
    // The urgent text given to the facade has left its waiting text: shown, or asked for again.
    connect(signsSynthesisFacade, &VSignsSynthesisFacade::pendingTextGone, this,
            [this](quint64 text, bool shown) {
                if (urgentSigning == UrgentSigning::Given && text == urgentTextNumber)
                    onUrgentSigningOver(shown);
            });
    connectButtons();

    recognizer = new VYandexRecognizer(yandexKey, settings->recognitionLanguageCode(), this);
    textLog.open(directoryWithTextLogs, QDateTime::currentDateTime());
    vad = makeDetector(recognizer->getRequiredSampleRate(), vadModelPath, vadThreshold);
    translator = new VTranslator(yandexKey, settings->recognitionLanguageCode(),
                                 settings->translationLanguageCode(), this);
    connect(translator, &VTranslator::translated, this, &VPelmora::translated);

    soundProcessor = new VSoundProcessor(recognizer, vad, soundDirectory, HANGOVER_MS, MAX_PHRASE_S, this);
    soundProcessor->saveSound = settings->saveSound();
    connect(soundProcessor, &VSoundProcessor::phraseStarted, this, &VPelmora::onPhraseStarted);
    connect(soundProcessor, &VSoundProcessor::phraseFinished, this, &VPelmora::onPhraseFinished);
    connect(soundProcessor, &VSoundProcessor::phraseRecognized, this, &VPelmora::processRecognizedPhrase);
    connect(this, &VPelmora::phraseRecognized, this, &VPelmora::sendPhraseToBluetoothServer);
    connect(this, &VPelmora::systemMessage, this, &VPelmora::sendPhraseToBluetoothServer);

    frameBuffer.assign(vad->getFrameSize(), 0);
    connectPhoneBridge();
    bluetoothController->activeMicrophoneChanged(settings->usingMicrophoneArray());
    bluetoothController->fontsScaleChanged(settings->fontScale());
    startAudioRecording();

    startDropFilePoll();
    startDemonstrationTimer();
    connectChat();
    if (settings->onlineChatEnabled())
        startCloudClient();
    sendHardwareStatusToCloud();

    bluetoothController->setCurrentUserName(userName);
}

// No frame may reach the controller while it is being torn down.
VPelmora::~VPelmora()
{
    activeRecorder->stopStreams();
}

// ---- Properties ----

double VPelmora::fontScale() const
{
    return settings->fontScale();
}

bool VPelmora::onlineChatEnabled() const
{
    return settings->onlineChatEnabled();
}

// Signs exist for Russian only.
bool VPelmora::enableSignsTranslation() const
{
    return settings->signsLanguageEnabled() && settings->recognitionLanguageCode().contains(QLatin1String("ru"));
}

QObject *VPelmora::getRemoteVideoRenderer() const
{
    return signsSynthesisFacade->getRemoteVideoRendererObject();
}

VSignsSynthesisFacade::CallState VPelmora::getSignsSynthesisState() const
{
    return signsSynthesisFacade->callState();
}

// ---- SIGUSR1 and SIGUSR2 ----

void VPelmora::enableRecognitionResults(bool enabled)
{
    recognitionResultsEnabled = enabled;
    printStatus("LED interface is enabled: ", enabled);
}

// ---- For the scene: network, screen, USB log, sign language ----

bool VPelmora::isWifFiConnected() const
{
    return VNetworkProbe::anyConnected(VNetworkProbe::interfaces(), QStringLiteral("wlan"));
}

bool VPelmora::isEthernetConnected() const
{
    return VNetworkProbe::anyConnected(VNetworkProbe::interfaces(), QStringLiteral("eth"));
}

void VPelmora::clearVisibleTexts()
{
    bluetoothController->clearVisibleTexts();
}

void VPelmora::addKeyboardInput(const QString &text)
{
    sendPhraseToBluetoothServer(TYPED_TEXT_PREFIX + text);
}

void VPelmora::removeLastPhraseFromUsbLog()
{
    const QString path = usbLogPath();
    if (!path.isEmpty())
        VUsbLog::removeLastLine(path);
}

void VPelmora::synthesizeSignsLanguage(const QString &text, bool wasWritten, float cropRatio)
{
    // The scene's answer to the urgent text's announcement; a request that stops here is asked
    // for again at the next poll.
    const bool urgent = urgentSigning == UrgentSigning::Asked && text == urgentText;
    if (urgent)
        urgentSigning = UrgentSigning::Wanted;
    if (!enableSignsTranslation())
        return;
    if (!isEthernetConnected() && !isWifFiConnected()) {
        qDebug("Will not translate text into signs without internet connection.");
        return;
    }
    const quint64 number = signsSynthesisFacade->synthesizeSignsLanguage(text, wasWritten, cropRatio);
    if (!urgent)
        return;
    urgentSigning = UrgentSigning::Given;
    urgentTextNumber = number;
}

// ---- Public slots ----

void VPelmora::connectNewBluetoothDevice()
{
    Q_EMIT clearText();
    showSystemMessage(tr("Для подключения телефона к устройству распознавания речи выберите появившееся "
                         "устройство с именем «Пелмора №%1» из списка на экране.")
                          .arg(deviceId));
}

void VPelmora::setFontScale(double scale)
{
    if (std::abs(scale - settings->fontScale()) <= std::numeric_limits<double>::epsilon())
        return;
    bluetoothController->fontsScaleChanged(scale);
    settings->setFontScale(scale);
    Q_EMIT fontScaleChanged();
    std::cout << "New font scale: " << scale << std::endl;
}

// Free mode records all the time; push-to-recognize only while the button opens the microphone.
void VPelmora::sendHardwareStatusToCloud()
{
    cloudClient->setHardwareStatus(isEthernetConnected(), bluetoothConnected, recordingAllowed || !pushToRecognize,
                                   usingMicrophoneArray, settings->onlineChatCommentsEnabled(), userName);
}

void VPelmora::setRecordingAllowed(bool allowed)
{
    recordingAllowed = allowed;
    Q_EMIT recordingAllowedChanged();
}

// ---- Slots: speech ----

void VPelmora::onPhraseStarted()
{
    if (settings->useDemoMode())
        return;
    partialRecognitionResult.clear();
    Q_EMIT partialRecognitionResultChanged();
    setActiveSoundSourceFound(true);
    const int32_t direction = activeRecorder->getSoundSourceDirection();
    if (direction >= 0 && direction <= 360)
        ledController->showDirectionToSoundSource(direction);
}

void VPelmora::onPhraseFinished()
{
    if (settings->useDemoMode())
        return;
    setActiveSoundSourceFound(false);
    ledController->disableLeds();
}

// Every published text: screen texts, system messages and typed texts.
void VPelmora::sendPhraseToBluetoothServer(const QString &phrase)
{
    bluetoothController->publishText(phrase.toStdString());
    textLog.writeLine(phrase);
    savePhraseToUsb(phrase);
    cloudClient->sendMessage(phrase);
}

// ---- Slots: screen ----

void VPelmora::onChangeFontSize()
{
    const double next = settings->fontScale() + fontScaleStep();
    setFontScale(next > maxFontScale() ? minFontScale() : next);
}

void VPelmora::onResetFontSize()
{
    setFontScale(minFontScale());
}

// ---- Slots: devices ----

// The old recorder has delivered its last frame before the new one starts.
void VPelmora::changeMicrophone()
{
    activeRecorder->stopStreams();
    usingMicrophoneArray = !usingMicrophoneArray;
    settings->setUsingMicrophoneArray(usingMicrophoneArray);
    startAudioRecording();
    bluetoothController->activeMicrophoneChanged(usingMicrophoneArray);
    Q_EMIT usingMicrophoneArrayChanged();
    printStatus("New using microphone array status: ", usingMicrophoneArray);
}

// Either way the mode changes, the microphone stays closed until the user opens it.
void VPelmora::setPushToRecognize(bool pushToRecognize)
{
    if (pushToRecognize == this->pushToRecognize)
        return;
    this->pushToRecognize = pushToRecognize;
    Q_EMIT pushToRecognizeChanged();
    printStatus("New push to recognize: ", pushToRecognize);
    setRecordingAllowed(false);
}

void VPelmora::setActiveMicrophone(bool usingMicrophoneArray)
{
    if (usingMicrophoneArray == this->usingMicrophoneArray)
        return;
    changeMicrophone();
}

void VPelmora::setBluetoothConnected(bool connected)
{
    if (connected == bluetoothConnected)
        return;
    bluetoothConnected = connected;
    Q_EMIT bluetoothConnectionChanged();
    if (connected)
        return;
    // A name given for this connection only goes with it.
    userName = settings->userName();
    Q_EMIT userNameChanged();
    bluetoothController->setCurrentUserName(userName);
    connectNewBluetoothDevice();
}

void VPelmora::setBrailleDisplayConnected(bool connected)
{
    if (connected == brailleDisplayConnected)
        return;
    brailleDisplayConnected = connected;
    Q_EMIT brailleDisplayConnectedChanged();
}

// ---- Slots: drop files ----

// The urgent text stays and is announced at every poll; each message file is shown once.
void VPelmora::checkSosFile()
{
    const VDropFileReader::Content urgent = dropFiles.read(sosFilePath);
    if (!urgent.text.isEmpty()) {
        if (!urgent.unchanged) {
            urgentSigning = UrgentSigning::Wanted;
            urgentText = urgent.text;
            resetUrgentRetry();
        }
        repeatingUrgentText = urgentSigning != UrgentSigning::Wanted || !urgentRetryAt.hasExpired();
        if (!repeatingUrgentText)
            urgentSigning = UrgentSigning::Asked;
        Q_EMIT phraseRecognized(urgent.text);
        repeatingUrgentText = false;
    }
    for (int number = 1; number <= MESSAGE_FILE_COUNT; ++number) {
        const QString path = messageFilePattern.arg(number);
        if (!QFile::exists(path))
            continue;
        const QString text = dropFiles.read(path).text;
        if (!text.isEmpty())
            Q_EMIT phraseRecognized(text);
        QFile::remove(path);
    }
}

void VPelmora::onUrgentSigningOver(bool shown)
{
    if (shown) {
        urgentSigning = UrgentSigning::Shown;
        resetUrgentRetry();
        return;
    }
    urgentSigning = UrgentSigning::Wanted;
    urgentRetryWait = urgentRetryWait.count() == 0
                          ? FIRST_URGENT_RETRY_WAIT
                          : std::min(2 * urgentRetryWait, LONGEST_URGENT_RETRY_WAIT);
    urgentRetryAt.setRemainingTime(urgentRetryWait);
    qDebug("The urgent text was not signed; asking for it again in %lld s.",
           static_cast<long long>(urgentRetryWait.count() / 1000));
}

void VPelmora::resetUrgentRetry()
{
    urgentRetryWait = std::chrono::milliseconds(0);
    urgentRetryAt = QDeadlineTimer(0);
}

void VPelmora::tryToRemoveSosFile()
{
    if (QFile::exists(sosFilePath))
        QFile::remove(sosFilePath);
}

// ---- Slots: screen ----

void VPelmora::onRemoveLastPhrase()
{
    bluetoothController->removeLastPhrase();
    cloudClient->deleteLastMessage();
    Q_EMIT removeLastPhrase();
}


// ---- Slots: demonstration ----

void VPelmora::startSimulation(bool start)
{
    if (start == settings->useDemoMode())
        return;
    if (start) {
        simulationIndex = 0;
        simulationTimer->start();
        // The pipeline's phrase end, which would darken a ring lit for a phrase in progress, is
        // ignored from now on.
        if (ledController->isLit())
            ledController->disableLeds();
    } else {
        simulationTimer->stop();
    }
    settings->setUseDemoMode(start);
    if (activeSoundSourceFound)
        setActiveSoundSourceFound(false);
    Q_EMIT clearText();
    clearVisibleTexts();
}

// Employee lines appear as recognised speech, visitor lines ("+") as typed text.
void VPelmora::nextSimulatedPhrase()
{
    if (simulationIndex < simulationPhrases.size()) {
        ++simulationIndex;
    } else {
        Q_EMIT clearText();
        clearVisibleTexts();
        simulationIndex = 1;
    }
    const QString line = simulationPhrases.at(simulationIndex - 1);
    if (line.startsWith(TYPED_TEXT_PREFIX)) {
        const QString visitorText = line.mid(1);
        Q_EMIT showUserTexts({visitorText});
        addKeyboardInput(visitorText);
        setActiveSoundSourceFound(true);
    } else {
        Q_EMIT phraseRecognized(line);
        setActiveSoundSourceFound(false);
    }
}

// ---- Slots: user texts ----

void VPelmora::processUserTexts(const QStringList &texts)
{
    for (const QString &text : texts) {
        savePhraseToUsb(text);
        cloudClient->sendMessage(text);
    }
    Q_EMIT showUserTexts(texts);
}

// ---- Slots: chat ----

void VPelmora::sendSpeechStatusToCloud()
{
    cloudClient->setIsListeningSpeech(activeSoundSourceFound);
}

// The room's history is cleared once a run, at the first connection.
void VPelmora::processConnectionToCloudEstablished()
{
    if (cloudHistoryCleared)
        return;
    cloudHistoryCleared = true;
    cloudClient->clearHistory();
}

void VPelmora::processTextFromCloud(const QString &text)
{
    Q_EMIT showUserTexts({withoutTypedPrefix(text)});
    bluetoothController->publishText(text.toStdString());
    textLog.writeLine(text);
    savePhraseToUsb(text);
}

void VPelmora::enableOnlineChat(bool enable)
{
    if (enable == settings->onlineChatEnabled())
        return;
    settings->setOnlineChatEnabled(enable);
    if (enable)
        startCloudClient();
    else
        cloudClient->stop();
    Q_EMIT onlineChatEnabledChanged();
    sendHardwareStatusToCloud();
}

void VPelmora::enableOnlineChatComments(bool enable)
{
    if (enable == settings->onlineChatCommentsEnabled())
        return;
    settings->setOnlineChatCommentsEnabled(enable);
    sendHardwareStatusToCloud();
}

// ---- Slots: settings from the phone ----

void VPelmora::enableSignsLanguage(bool enable)
{
    if (enable == settings->signsLanguageEnabled())
        return;
    settings->setSignsLanguageEnabled(enable);
    Q_EMIT enableSignsTranslationChanged();
}

void VPelmora::enableTranslation(bool enable)
{
    if (enable == settings->translationEnabled())
        return;
    settings->setTranslationEnabled(enable);
    Q_EMIT clearText();
}

void VPelmora::setTranslationLanguageCode(const QString &code)
{
    if (code == settings->translationLanguageCode())
        return;
    settings->setTranslationLanguageCode(code);
    translator->setTargetLanguageCode(code);
}

void VPelmora::setRecognitionLanguageCode(const QString &code)
{
    if (code == settings->recognitionLanguageCode())
        return;
    settings->setRecognitionLanguageCode(code);
    recognizer->setLanguageCode(code);
    translator->setSourceLanguageCode(code);
    fillSimulationPhrases();
    Q_EMIT enableSignsTranslationChanged();
}

void VPelmora::clearScreen()
{
    cloudClient->clearHistory();
    Q_EMIT clearText();
}

void VPelmora::setSaveSound(bool save)
{
    if (save == settings->saveSound())
        return;
    settings->setSaveSound(save);
    soundProcessor->saveSound = save;
}

// ---- Slots: speech ----

void VPelmora::processRecognizedPhrase(const QString &phrase, bool isFinal)
{
    if (settings->useDemoMode())
        return;
    qDebug().nospace() << "Phrase: " << phrase << "\nis final: " << isFinal;
    if (!isFinal) {
        partialRecognitionResult = phrase;
        Q_EMIT partialRecognitionResultChanged();
        return;
    }
    const QString sentence = toSentence(phrase);
    if (!sentence.isEmpty()) {
        if (settings->translationEnabled())
            translator->translate(sentence);
        if (recognitionResultsEnabled)
            Q_EMIT phraseRecognized(sentence);
    }
    partialRecognitionResult.clear();
    Q_EMIT partialRecognitionResultChanged();
}

// ---- Slots: sign language ----

void VPelmora::saveSignsTokens(const QString &accessToken, const QString &refreshToken,
                               const QDateTime &accessTokenExpires, const QDateTime &refreshTokenExpires)
{
    settings->setSignsAccessToken(accessToken);
    settings->setSignsAccessTokenExpires(accessTokenExpires);
    settings->setSignsRefreshToken(refreshToken);
    settings->setSignsRefreshTokenExpires(refreshTokenExpires);
}


// ---- Slots: user ----

void VPelmora::onNewUserName(const QString &name, bool saveOnDisconnect)
{
    userName = name;
    settings->setUserName(saveOnDisconnect ? name : QString());
    Q_EMIT userNameChanged();
    bluetoothController->setCurrentUserName(userName);
}


// ---- Slots: devices ----

void VPelmora::togglePushToRecognize()
{
    const bool value = !pushToRecognize;
    setPushToRecognize(value);
    bluetoothController->pushToRecognizeChanged(value);
}

// A plugged-in jack selects the single microphone, an unplugged one the array.
void VPelmora::onJackConnected(bool conneted)
{
    setActiveMicrophone(!conneted);
    bluetoothController->setJackConnected(conneted);
}


void VPelmora::toggleRecordingAllowed()
{
    if (pushToRecognize)
        return;
    setRecordingAllowed(!recordingAllowed);
}

void VPelmora::onHardwareMicrophoneButtonPressed(bool pressed)
{
    if (!pushToRecognize) {
        qDebug("Ignoring toggle recording event...");
        return;
    }
    setRecordingAllowed(pressed);
}

// ---- Construction steps ----

void VPelmora::connectButtons()
{
    connect(buttonsController, &VButtonsController::clearTexts, this, &VPelmora::clearScreen);
    connect(buttonsController, &VButtonsController::changeFontSize, this, &VPelmora::onChangeFontSize);
    connect(buttonsController, &VButtonsController::resetFontSize, this, &VPelmora::onResetFontSize);
    connect(buttonsController, &VButtonsController::textUp, this, &VPelmora::textUp);
    connect(buttonsController, &VButtonsController::textDown, this, &VPelmora::textDown);
    connect(buttonsController, &VButtonsController::removeLastPhrase, this, &VPelmora::onRemoveLastPhrase);
    connect(buttonsController, &VButtonsController::microphoneButtonPressed, this,
            &VPelmora::onHardwareMicrophoneButtonPressed);
    connect(buttonsController, &VButtonsController::toggleMicrophoneMode, this, &VPelmora::togglePushToRecognize);
    connect(buttonsController, &VButtonsController::jackConnected, this, &VPelmora::onJackConnected);
    connect(buttonsController, &VButtonsController::toggleMicrophone, this, &VPelmora::toggleRecordingAllowed);
    connect(buttonsController, &VButtonsController::newPowerLevel, bluetoothController,
            &VBluetoothController::powerLevelChanged);
    // After each signal's own receiver above.
    connect(buttonsController, &VButtonsController::clearTexts, this, &VPelmora::tryToRemoveSosFile);
    connect(buttonsController, &VButtonsController::changeFontSize, this, &VPelmora::tryToRemoveSosFile);
    connect(buttonsController, &VButtonsController::textUp, this, &VPelmora::tryToRemoveSosFile);
    connect(buttonsController, &VButtonsController::textDown, this, &VPelmora::tryToRemoveSosFile);
}

void VPelmora::connectPhoneBridge()
{
    VBluetoothController *bridge = bluetoothController;
    connect(bridge, &VBluetoothController::newPushToRecognize, this, &VPelmora::setPushToRecognize);
    connect(bridge, &VBluetoothController::newUseDemoMode, this, &VPelmora::startSimulation);
    connect(bridge, &VBluetoothController::newSaveSound, this, &VPelmora::setSaveSound);
    connect(bridge, &VBluetoothController::newEnableOnlineChat, this, &VPelmora::enableOnlineChat);
    connect(bridge, &VBluetoothController::newEnableOnlineChatComments, this, &VPelmora::enableOnlineChatComments);
    connect(bridge, &VBluetoothController::newEnableSignsLanguage, this, &VPelmora::enableSignsLanguage);
    connect(bridge, &VBluetoothController::newEnableTranslation, this, &VPelmora::enableTranslation);
    connect(bridge, &VBluetoothController::newTranslationLanguageCode, this, &VPelmora::setTranslationLanguageCode);
    connect(bridge, &VBluetoothController::newRecognitionLanguageCode, this, &VPelmora::setRecognitionLanguageCode);
    connect(bridge, &VBluetoothController::newFontsScale, this, &VPelmora::setFontScale);
    connect(bridge, &VBluetoothController::newActiveMicrophone, this, &VPelmora::setActiveMicrophone);
    connect(bridge, &VBluetoothController::newBluetoothConnectionStatus, this, &VPelmora::setBluetoothConnected);
    connect(bridge, &VBluetoothController::newBrailleDisplayConnectionStatus, this,
            &VPelmora::setBrailleDisplayConnected);
    connect(bridge, &VBluetoothController::newUserTexts, this, &VPelmora::processUserTexts);
    connect(bridge, &VBluetoothController::newUserName, this, &VPelmora::onNewUserName);
    connect(bridge, &VBluetoothController::currentBrailleInputTextChanged, this,
            &VPelmora::currentBrailleInputTextChanged);
    connect(bridge, &VBluetoothController::clearScreen, this, &VPelmora::clearScreen);
}

void VPelmora::startAudioRecording()
{
    const uint32_t frameSize = vad->getFrameSize();
    if (usingMicrophoneArray)
        activeRecorder = std::make_shared<VMicrophoneArrayRecorder>(frameSize, agcTargetLevelDbfs);
    else
        activeRecorder = std::make_shared<VAudioRecorder>(frameSize, QCoreApplication::applicationName().toUtf8());
    activeRecorder->addRecordedSoundListener([this](const int16_t *frame) { processCapturedFrame(frame); });
    const QString &deviceName = usingMicrophoneArray ? microphoneArrayName : monoMicrophoneName;
    activeRecorder->startStreams(unsigned(recognizer->getRequiredSampleRate()), 1, deviceName.toUtf8());
}

void VPelmora::startDropFilePoll()
{
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    sosFilePath = QDir(home).filePath(QStringLiteral("sos.txt"));
    messageFilePattern = QDir(home).filePath(QStringLiteral("message%1.txt"));
    sosTimer->setSingleShot(false);
    connect(sosTimer, &QTimer::timeout, this, &VPelmora::checkSosFile);
    sosTimer->start(SOS_POLL_MS);
}

void VPelmora::startDemonstrationTimer()
{
    fillSimulationPhrases();
    simulationTimer = new QTimer(this);
    simulationTimer->setInterval(SIMULATION_TICK_MS);
    simulationTimer->setSingleShot(false);
    connect(simulationTimer, &QTimer::timeout, this, &VPelmora::nextSimulatedPhrase);
    if (settings->useDemoMode())
        simulationTimer->start();
}


void VPelmora::connectChat()
{
    connect(this, &VPelmora::activeSoundSourceStatusChanged, this, &VPelmora::sendSpeechStatusToCloud);
    connect(cloudClient, &VCloudClient::textReceived, this, &VPelmora::processTextFromCloud);
    connect(cloudClient, &VCloudClient::connected, this, &VPelmora::processConnectionToCloudEstablished);
    connect(this, &VPelmora::usingMicrophoneArrayChanged, this, &VPelmora::sendHardwareStatusToCloud);
    connect(this, &VPelmora::bluetoothConnectionChanged, this, &VPelmora::sendHardwareStatusToCloud);
    connect(this, &VPelmora::recordingAllowedChanged, this, &VPelmora::sendHardwareStatusToCloud);
    connect(this, &VPelmora::pushToRecognizeChanged, this, &VPelmora::sendHardwareStatusToCloud);
    connect(this, &VPelmora::userNameChanged, this, &VPelmora::sendHardwareStatusToCloud);
}

// ---- Helpers: capture and speech state ----

// Capture thread: no allocation, no lock. A detector failure abandons this frame only.
void VPelmora::processCapturedFrame(const int16_t *frame)
{
    if (recordingAllowed)
        std::copy(frame, frame + frameBuffer.size(), frameBuffer.begin());
    else
        std::fill(frameBuffer.begin(), frameBuffer.end(), int16_t(0));
    try {
        soundProcessor->putSound(frameBuffer, recognitionResultsEnabled);
    } catch (const std::exception &error) {
        qWarning() << "Audio frame abandoned:" << error.what();
    }
}

void VPelmora::setActiveSoundSourceFound(bool found)
{
    activeSoundSourceFound = found;
    bluetoothController->setRecognizing(found);
    Q_EMIT activeSoundSourceStatusChanged();
}


void VPelmora::showSystemMessage(const QString &text)
{
    Q_EMIT systemMessage(tr("Системное сообщение: ") + text);
}


// ---- Helpers: chat ----

void VPelmora::startCloudClient()
{
    cloudClient->start(deviceAccountName(), xmppPassword, xmppDomain, xmppHost, int(boshPort), int(xmppPort));
}


QString VPelmora::deviceAccountName() const
{
    return QStringLiteral("mirelo.%1").arg(deviceId);
}

// ---- Helpers: USB log ----

QString VPelmora::connectedUsbPath() const
{
    return VUsbLog::suitableVolume(VUsbLog::mountedVolumes());
}

QString VPelmora::usbLogPath() const
{
    const QString root = connectedUsbPath();
    if (root.isEmpty())
        return QString();
    return root + QDir::separator() + VUsbLog::fileName(deviceId, QDate::currentDate());
}

void VPelmora::savePhraseToUsb(const QString &phrase) const
{
    const QString path = usbLogPath();
    if (!path.isEmpty())
        VUsbLog::append(path, phrase);
}


// ---- Helpers: demonstration ----

void VPelmora::fillSimulationPhrases()
{
    simulationPhrases = VDemonstrationDialogues::forLanguage(settings->recognitionLanguageCode());
}
