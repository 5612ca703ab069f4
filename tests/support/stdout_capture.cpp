#include "stdout_capture.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::cout.flush();
    std::fflush(stdout);
    if (!file.open())
        qFatal("cannot create a file for standard output");
    savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(file.handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
}

QStringList StdoutCapture::lines()
{
    std::cout.flush();
    std::fflush(stdout);
    QFile reader(file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return {};
    QStringList result = QString::fromUtf8(reader.readAll()).split(QLatin1Char('\n'));
    result.removeLast();
    return result;
}
