#include "v_pelmora.h"

#include "v_module_settings.h"

#include <QDateTime>
#include <QNetworkAccessManager>

#include <iostream>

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

    this->xmppPassword = xmppPassword;
    this->xmppDomain = xmppDomain;
    this->xmppHost = xmppHost;
    this->boshPort = boshPort;
    this->xmppPort = xmppPort;

    this->agcTargetLevelDbfs = agcTargetLevelDbfs;

    textLog.open(directoryWithTextLogs, QDateTime::currentDateTime());

    // Consumed by the components that later join the controller.
    Q_UNUSED(soundDirectory)
    Q_UNUSED(yandexKey)
    Q_UNUSED(pressedThreshold)
    Q_UNUSED(unpressedThreshold)
    Q_UNUSED(pollingPeriod)
    Q_UNUSED(bluetoothServerPort)
    Q_UNUSED(vadModelPath)
    Q_UNUSED(vadThreshold)
    Q_UNUSED(signsGrpcTarget)
    Q_UNUSED(signsSsoServerUrl)
    Q_UNUSED(signsGrpcCert)
}

VPelmora::~VPelmora() = default;

void VPelmora::enableRecognitionResults(bool enabled)
{
    recognitionResultsEnabled = enabled;
    std::cout << "LED interface is enabled: " << (enabled ? 1 : 0) << std::endl;
}
