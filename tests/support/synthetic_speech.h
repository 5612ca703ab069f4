#pragma once

#include <QString>

#include <cstdint>
#include <vector>

// Speech made by espeak-ng and converted by sox to 16 kHz mono signed 16-bit samples.
// Empty when either tool fails.
std::vector<int16_t> synthesizeSpeech(const QString &text, const QString &voice = QStringLiteral("ru"));

// Silence of the given length.
std::vector<int16_t> silence(int milliseconds);
