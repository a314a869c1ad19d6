/* A minimal notification-area host for the real-shell tests: it owns the
 * system-tray selection of screen 0, announces itself, and embeds every icon
 * that asks to dock, printing "docked 0x<window>" for each. Runs until
 * killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0
#define XEMBED_EMBEDDED_NOTIFY 0

/* An icon may be gone by the time its request arrives; that is not fatal. */
static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "tray_host: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  XSetErrorHandler(ignore_errors);
  Atom xembed = XInternAtom(d, "_XEMBED", False);
  Window host = XCreateSimpleWindow(d, root, 0, 0, 200, 32, 0, 0, 0);
  XStoreName(d, host, "tray-host");
  XMapWindow(d, host);
  Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
  Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom manager = XInternAtom(d, "MANAGER", False);
  Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  long horizontal = 0;
  XChangeProperty(d, host, orientation, XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char*)&horizontal, 1);
  XSetSelectionOwner(d, selection, host, CurrentTime);
  if (XGetSelectionOwner(d, selection) != host) {
    fprintf(stderr, "tray_host: cannot own the tray selection\n");
    return 1;
  }
  XClientMessageEvent ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = ClientMessage;
  ev.window = root;
  ev.message_type = manager;
  ev.format = 32;
  ev.data.l[0] = CurrentTime;
  ev.data.l[1] = (long)selection;
  ev.data.l[2] = (long)host;
  XSendEvent(d, root, False, StructureNotifyMask, (XEvent*)&ev);
  XFlush(d);
  printf("ready\n");
  fflush(stdout);
  int x = 0;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.message_type == opcode &&
        e.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
      Window icon = (Window)e.xclient.data.l[2];
      /* Like a real panel: the icon survives the host in the save set. */
      XAddToSaveSet(d, icon);
      XReparentWindow(d, icon, host, x, 0);
      XResizeWindow(d, icon, 24, 24);
      XClientMessageEvent n;
      memset(&n, 0, sizeof(n));
      n.type = ClientMessage;
      n.window = icon;
      n.message_type = xembed;
      n.format = 32;
      n.data.l[0] = CurrentTime;
      n.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
      n.data.l[3] = (long)host;
      XSendEvent(d, icon, False, NoEventMask, (XEvent*)&n);
      XMapWindow(d, icon);
      XSync(d, False);
      x += 24;
      printf("docked 0x%lx\n", (unsigned long)icon);
      fflush(stdout);
    }
  }
}
