// SPDX-License-Identifier: ISC
#include "platform/tone.h"

#include "platform/clock.h"
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace {

// The PIT that drives the console tone counts at this rate; KDMKTONE takes the period in its ticks.
constexpr unsigned long pitClockHz = 1193180;

// The tone's length; a pause that fails only ends the tone early, which is not worth an error.
void PauseMilliseconds(std::uint16_t milliseconds) {
    static_cast<void>(DosSleep(milliseconds));
}

// An input device that accepts SND_TONE: the PC speaker ("pcspkr") shows up as one.
int OpenSpeakerDevice() {
    DIR* inputs = opendir("/dev/input/by-path");
    if (inputs != nullptr) {
        while (dirent* entry = readdir(inputs)) {
            if (std::strstr(entry->d_name, "spkr") == nullptr) continue;
            char path[512] = "/dev/input/by-path/";
            std::strncat(path, entry->d_name, sizeof path - std::strlen(path) - 1);
            int fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) {
                closedir(inputs);
                return fd;
            }
        }
        closedir(inputs);
    }
    return -1;
}

bool SendSpeakerTone(int fd, int frequency) {
    input_event event{};
    event.type = EV_SND;
    event.code = SND_TONE;
    event.value = frequency;
    return SysWriteAll(fd, std::span<const char>(reinterpret_cast<const char*>(&event), sizeof event)) == 0;
}

bool SpeakerTone(std::uint16_t frequency, std::uint16_t duration) {
    int fd = OpenSpeakerDevice();
    if (fd < 0) return false;
    bool started = SendSpeakerTone(fd, frequency);
    if (started) {
        PauseMilliseconds(duration);
        SendSpeakerTone(fd, 0);
    }
    close(fd);
    return started;
}

bool ConsoleTone(std::uint16_t frequency, std::uint16_t duration) {
    const char* consoles[] = {"/dev/tty0", "/dev/console"};
    for (const char* console : consoles) {
        int fd = open(console, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        unsigned long argument = (static_cast<unsigned long>(duration) << 16) | (pitClockHz / frequency);
        bool started = ioctl(fd, KDMKTONE, argument) == 0;
        close(fd);
        if (started) {
            PauseMilliseconds(duration);
            return true;
        }
    }
    return false;
}

void TerminalBell() {
    int fd = open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    const char bell = '\a';
    static_cast<void>(SysWriteAll(fd, std::span<const char>(&bell, 1)));
    close(fd);
}

}  // namespace

void DosBeep(std::uint16_t frequency, std::uint16_t duration) {
    if (frequency == 0) frequency = 1;
    if (SpeakerTone(frequency, duration)) return;
    if (ConsoleTone(frequency, duration)) return;
    TerminalBell();
    PauseMilliseconds(duration);
}
