#include "v_pelmora.h"

#include "v_audio_recorder.h"
#include "v_module_settings.h"
#include "v_sound_processor.h"
#include "v_vad.h"
#include "v_yandex_recognizer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QNetworkAccessManager>

#include <algorithm>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace {

constexpr int64_t HANGOVER_MS = 400;
constexpr int64_t MAX_PHRASE_S = 45;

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
    recognitionResultsEnabled = true;

    this->microphoneArrayName = microphoneArrayName;
    this->monoMicrophoneName = monoMicrophoneName;
    recordingAllowed = true;

    this->xmppPassword = xmppPassword;
    this->xmppDomain = xmppDomain;
    this->xmppHost = xmppHost;
    this->boshPort = boshPort;
    this->xmppPort = xmppPort;

    this->agcTargetLevelDbfs = agcTargetLevelDbfs;

    recognizer = new VYandexRecognizer(yandexKey, settings->recognitionLanguageCode(), this);
    textLog.open(directoryWithTextLogs, QDateTime::currentDateTime());
    vad = makeDetector(recognizer->getRequiredSampleRate(), vadModelPath, vadThreshold);
    soundProcessor = new VSoundProcessor(recognizer, vad, soundDirectory, HANGOVER_MS, MAX_PHRASE_S, this);
    soundProcessor->saveSound = settings->saveSound();
    frameBuffer.assign(vad->getFrameSize(), 0);
    startAudioRecording();

    // Consumed by the components that later join the controller.
    Q_UNUSED(pressedThreshold)
    Q_UNUSED(unpressedThreshold)
    Q_UNUSED(pollingPeriod)
    Q_UNUSED(bluetoothServerPort)
    Q_UNUSED(signsGrpcTarget)
    Q_UNUSED(signsSsoServerUrl)
    Q_UNUSED(signsGrpcCert)
}

// No frame may reach the controller while it is being torn down.
VPelmora::~VPelmora()
{
    activeRecorder->stopStreams();
}

void VPelmora::startAudioRecording()
{
    const uint32_t frameSize = vad->getFrameSize();
    activeRecorder = std::make_shared<VAudioRecorder>(frameSize, QCoreApplication::applicationName().toUtf8());
    activeRecorder->addRecordedSoundListener([this](const int16_t *frame) { processCapturedFrame(frame); });
    activeRecorder->startStreams(unsigned(recognizer->getRequiredSampleRate()), 1, monoMicrophoneName.toUtf8());
}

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

void VPelmora::enableRecognitionResults(bool enabled)
{
    recognitionResultsEnabled = enabled;
    std::cout << "LED interface is enabled: " << (enabled ? 1 : 0) << std::endl;
}
