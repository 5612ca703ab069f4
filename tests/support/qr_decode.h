#pragma once

#include <QString>

// Decodes the QR symbol in a PNG file with zbarimg, adding the quiet zone the symbol lacks.
QString decodeQrImage(const QString &path);
