#include <unistd.h>
#include <X11/Xlib.h>
