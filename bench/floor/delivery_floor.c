/* The delivery floor: the least a program can do to give N WebSocket
 * viewers one sample a second. One thread, epoll, non-blocking sockets: once
 * a second (just after the wall-clock second, as cindra) it reads the same
 * kernel files as one of cindra's samples, builds one text frame of the
 * given payload size and sends it to every open stream right away. A stream
 * whose socket buffer is full finishes its frame when the socket drains and
 * skips the samples published meanwhile. What a client sends after its
 * handshake is read and dropped; end of file or an error closes it.
 *
 *   delivery_floor [--port 6969] [--payload 420]
 *
 * The handshake answer carries the accept value for the load client's fixed
 * key: this is a yardstick for cindra, not a WebSocket server. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { HANDSHAKE, STREAMING };

struct frame {
  unsigned refs;
  size_t length;
  char bytes[];
};

/* Everything one connection holds. */
struct conn {
  struct frame *pending; /* the frame on its way while the socket is full */
  uint32_t offset;
  uint32_t slot; /* place in the list of streams */
  uint8_t state;
  uint8_t matched; /* of "\r\n\r\n", across reads of the head */
};

static struct conn *conns; /* by descriptor */
static int *streams;       /* descriptors of the open streams */
static size_t streamCount;
static int epoll;
static char scratch[65536];

static const char answer[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

static void release(struct frame *frame) {
  if (frame && --frame->refs == 0) free(frame);
}

static void closeConn(int fd) {
  struct conn *c = &conns[fd];
  if (c->state == STREAMING) {
    int last = streams[--streamCount];
    streams[c->slot] = last;
    conns[last].slot = c->slot;
  }
  release(c->pending);
  memset(c, 0, sizeof *c);
  close(fd);
}

static void watch(int fd, uint32_t events) {
  struct epoll_event event = {.events = events, .data.fd = fd};
  epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event);
}

/* Sends what is left of the pending frame; 0 when the stream is to close. */
static int drain(int fd) {
  struct conn *c = &conns[fd];
  while (c->offset < c->pending->length) {
    ssize_t n = send(fd, c->pending->bytes + c->offset, c->pending->length - c->offset,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
      return 1;
    }
    if (n <= 0) return 0;
    c->offset += (uint32_t)n;
  }
  release(c->pending);
  c->pending = NULL;
  c->offset = 0;
  watch(fd, EPOLLIN | EPOLLRDHUP);
  return 1;
}

/* The kernel files of one sample, read whole, and a statfs of "/". */
static char **files;
static size_t fileCount;

static void addFile(const char *path) {
  files = realloc(files, (fileCount + 1) * sizeof *files);
  files[fileCount++] = strdup(path);
}

static void findFiles(void) {
  addFile("/proc/stat");
  addFile("/proc/meminfo");
  addFile("/proc/net/dev");
  DIR *hwmon = opendir("/sys/class/hwmon");
  struct dirent *chip;
  while (hwmon && (chip = readdir(hwmon))) {
    if (chip->d_name[0] == '.') continue;
    char path[512];
    snprintf(path, sizeof path, "/sys/class/hwmon/%s", chip->d_name);
    DIR *inside = opendir(path);
    struct dirent *file;
    int any = 0;
    while (inside && (file = readdir(inside))) {
      size_t len = strlen(file->d_name);
      if (strncmp(file->d_name, "temp", 4) != 0 || len < 7 ||
          strcmp(file->d_name + len - 6, "_input") != 0)
        continue;
      char input[800], label[800];
      snprintf(input, sizeof input, "%s/%s", path, file->d_name);
      addFile(input);
      snprintf(label, sizeof label, "%s/%.*s_label", path, (int)(len - 6), file->d_name);
      if (access(label, R_OK) == 0) addFile(label);
      any = 1;
    }
    if (inside) closedir(inside);
    if (any) {
      char name[800];
      snprintf(name, sizeof name, "%s/name", path);
      addFile(name);
    }
  }
  if (hwmon) closedir(hwmon);
}

static void readFiles(void) {
  for (size_t i = 0; i < fileCount; ++i) {
    int fd = open(files[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, scratch, sizeof scratch) > 0) {
    }
    close(fd);
  }
  struct statfs status;
  (void)statfs("/", &status);
}

/* One text frame: {"ts":SECONDS,"pad":"..."} and a line feed, `payload`
 * bytes in all. */
static struct frame *buildFrame(size_t payload, long long ts) {
  struct frame *frame = malloc(sizeof *frame + payload + 10);
  size_t header = 0;
  frame->bytes[header++] = (char)0x81;
  if (payload <= 125) {
    frame->bytes[header++] = (char)payload;
  } else {
    frame->bytes[header++] = 126;
    frame->bytes[header++] = (char)(payload >> 8);
    frame->bytes[header++] = (char)(payload & 0xFF);
  }
  char *body = frame->bytes + header;
  int head = snprintf(body, payload + 1, "{\"ts\":%lld,\"pad\":\"", ts);
  size_t used = (size_t)head;
  while (used + 3 < payload) body[used++] = 'x';
  memcpy(body + used, "\"}\n", 3);
  frame->length = header + payload;
  frame->refs = 1;
  return frame;
}

static void armTimer(int timer) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct itimerspec due = {0};
  due.it_value.tv_sec = now.tv_sec + 1;
  due.it_value.tv_nsec = 5 * 1000 * 1000; /* as cindra: just after the second */
  timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, NULL);
}

int main(int argc, char **argv) {
  int port = 6969;
  size_t payload = 420;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--payload") == 0) payload = (size_t)atol(argv[i + 1]);
  }
  if (payload < 32) payload = 32;
  if (payload > 4082) payload = 4082;
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  size_t slots = limit.rlim_cur > 1u << 20 ? 1u << 20 : (size_t)limit.rlim_cur;
  conns = calloc(slots, sizeof *conns);
  streams = calloc(slots, sizeof *streams);
  findFiles();

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    perror("listen");
    return 1;
  }
  epoll = epoll_create1(EPOLL_CLOEXEC);
  int timer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  armTimer(timer);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  event.data.fd = timer;
  epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &event);

  struct epoll_event events[256];
  for (;;) {
    int ready = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd == timer) {
        uint64_t expirations;
        (void)!read(timer, &expirations, sizeof expirations);
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        readFiles();
        struct frame *frame = buildFrame(payload, (long long)now.tv_sec);
        for (size_t s = streamCount; s-- > 0;) {
          int to = streams[s];
          struct conn *c = &conns[to];
          if (c->pending) continue; /* still writing: this sample is skipped */
          ssize_t n = send(to, frame->bytes, frame->length, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n == (ssize_t)frame->length) continue;
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            closeConn(to);
            continue;
          }
          c->pending = frame;
          ++frame->refs;
          c->offset = n > 0 ? (uint32_t)n : 0;
          if (!drain(to)) closeConn(to);
        }
        release(frame);
        armTimer(timer);
        continue;
      }
      if (fd == listener) {
        for (;;) {
          int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) break;
          if ((size_t)client >= slots) {
            close(client);
            continue;
          }
          struct epoll_event add = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = client};
          epoll_ctl(epoll, EPOLL_CTL_ADD, client, &add);
        }
        continue;
      }
      struct conn *c = &conns[fd];
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        closeConn(fd);
        continue;
      }
      if ((events[i].events & EPOLLOUT) && c->pending && !drain(fd)) {
        closeConn(fd);
        continue;
      }
      if (!(events[i].events & (EPOLLIN | EPOLLRDHUP))) continue;
      ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closeConn(fd);
        continue;
      }
      if (c->state != HANDSHAKE) continue;
      for (ssize_t k = 0; k < n && c->matched < 4; ++k) {
        char want = (c->matched % 2 == 0) ? '\r' : '\n';
        c->matched = scratch[k] == want ? c->matched + 1 : (scratch[k] == '\r' ? 1 : 0);
      }
      if (c->matched < 4) continue;
      if (send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL | MSG_DONTWAIT) !=
          (ssize_t)(sizeof answer - 1)) {
        closeConn(fd);
        continue;
      }
      /* The same socket buffers as cindra's streams. */
      int sendBuffer = 64 * 1024, receiveBuffer = 4 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
      c->state = STREAMING;
      c->slot = (uint32_t)streamCount;
      streams[streamCount++] = fd;
    }
  }
}
