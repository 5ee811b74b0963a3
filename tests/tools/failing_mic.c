/* A microphone that fails mid-recording, put in front of libasound with LD_PRELOAD: once
 * FAILING_MIC_AFTER_MS milliseconds have passed since the first read, every capture read fails
 * with -FAILING_MIC_ERRNO (EIO, ENODEV, ...), as a device does when it is unplugged or its
 * server goes away. Everything else is the real library. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t size) {
    static snd_pcm_sframes_t (*real)(snd_pcm_t*, void*, snd_pcm_uframes_t);
    static long long first;
    if (!real) real = (snd_pcm_sframes_t(*)(snd_pcm_t*, void*, snd_pcm_uframes_t))dlsym(RTLD_NEXT, "snd_pcm_readi");
    if (!first) first = now_ms();
    const char* after = getenv("FAILING_MIC_AFTER_MS");
    const char* err = getenv("FAILING_MIC_ERRNO");
    if (after && err && now_ms() - first >= atoll(after)) return -atoi(err);
    return real(pcm, buf, size);
}
