#pragma once

#include "v_text_log.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class VAbstractAudioRecorder;
class VAbstractRecognizer;
class VModuleSettings;
class VSoundProcessor;
class VVAD;

// The central controller: builds and owns every other component, wires them together and is
// the one object the QML scene sees.
class VPelmora : public QObject
{
    Q_OBJECT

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

    // Called on the main thread for SIGUSR1 (true) and SIGUSR2 (false).
    void enableRecognitionResults(bool enabled);

private:
    // Builds, registers and starts the recorder of the microphone in use.
    void startAudioRecording();
    // The active recorder's frame listener: capture thread.
    void processCapturedFrame(const int16_t *frame);

    const unsigned deviceId;
    VAbstractRecognizer *recognizer = nullptr;
    std::shared_ptr<VVAD> vad;
    VSoundProcessor *soundProcessor = nullptr;
    std::shared_ptr<VModuleSettings> settings;
    QNetworkAccessManager *networkAccessManager = nullptr;
    // Also read for every audio frame on the capture thread.
    std::atomic<bool> recognitionResultsEnabled{true};
    VTextLog textLog;
    std::shared_ptr<VAbstractAudioRecorder> activeRecorder;
    // Capture thread only once construction is over.
    std::vector<int16_t> frameBuffer;
    QString microphoneArrayName;
    QString monoMicrophoneName;
    // Also read for every audio frame on the capture thread; while false frames become silence.
    std::atomic<bool> recordingAllowed{true};
    QString xmppPassword;
    QString xmppDomain;
    QString xmppHost;
    unsigned boshPort = 0;
    unsigned xmppPort = 0;
    int agcTargetLevelDbfs = 0;
};
