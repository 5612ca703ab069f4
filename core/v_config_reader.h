#pragma once

#include <QString>

#include <chrono>
#include <memory>

class QDomDocument;
class QDomElement;
class QFile;

// The per-installation XML configuration, read once at start-up. Getters look each value up
// anew and may only be called after loadConfig() returned true; what the file does not give
// reads as an empty string or 0.
class VConfigReader
{
public:
    VConfigReader();
    ~VConfigReader();
    VConfigReader(const VConfigReader &) = delete;
    VConfigReader &operator=(const VConfigReader &) = delete;

    bool loadConfig(const QString &path);

    unsigned deviceId() const;
    QString directoryWithTextLogs() const;
    QString soundDirectory() const;
    std::chrono::milliseconds hideTextTime() const;
    unsigned bluetoothServerPort() const;
    QString microphoneArrayName() const;
    QString monoMicrophoneName() const;
    QString vadModelPath() const;
    float vadThreshold() const;
    int agcTargetLevelDbfs() const;
    bool enableTranslation() const;

    QString yandexKey() const;

    unsigned pressedThreshold() const;
    unsigned unpressedThreshold() const;
    std::chrono::milliseconds pollingPeriod() const;

    QString xmppDomain() const;
    QString xmppHost() const;
    unsigned boshPort() const;
    unsigned xmppPort() const;
    QString xmppPassword() const;
    QString clientXmppPassword() const;

    QString signsGrpcTarget() const;
    QString signsSsoServerUrl() const;
    QString signsGrpcCert() const;

private:
    QDomElement root() const;
    // Empty child name: the attribute of the root element itself.
    QString attribute(const QString &child, const QString &name) const;
    unsigned unsignedAttribute(const QString &child, const QString &name) const;
    int intAttribute(const QString &child, const QString &name) const;
    // First line of the file named by the attribute, ASCII white space trimmed at both ends;
    // empty when that is no regular file or its first line is longer than a few KiB.
    QByteArray firstLineOfFile(const QString &child, const QString &name) const;
    QString passwordFromFile(const QString &child, const QString &name) const;

    std::shared_ptr<QFile> configFile;
    std::shared_ptr<QDomDocument> document;
};
