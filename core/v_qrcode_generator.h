#pragma once

#include <QString>

// The QR code through which guests open the device's chat page.
class VQRCodeGenerator
{
public:
    VQRCodeGenerator() = delete;

    // Writes "code.png" into the temporary directory and returns its path; empty when no
    // symbol could be made or the file could not be created.
    static QString generateChatUrlCode(unsigned deviceId, const QString &clientXmppPassword);

    static QString chatUrl(unsigned deviceId, const QString &clientXmppPassword);

    static const char *const CHAT_PAGE_HOST;
    static constexpr int IMAGE_WIDTH = 512;
};
