// Perchwick's AppKit host: the status item and its menu, the application's
// delegate and the single copy. The life of the child, the menus and the
// log are the portable core's (core/app.hpp); this file only connects them
// to AppKit. Calls that GNUstep's AppKit does not declare are marked
// "macOS only" and sit outside the GNUstep check.

#import <AppKit/AppKit.h>

#include <unistd.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/cli.hpp"
#include "core/log.hpp"
#include "core/menu.hpp"

static NSString* const launcherBundleID = @"com.kelmora.trelvik.launcher";

// A task handed to the main thread.
// (Objective-C fields hold C++ objects only through pointers.)
@interface PWTask : NSObject {
 @public
  std::function<void()>* fn;
}
- (void)run;
@end

@implementation PWTask
- (void)run {
  if (fn != nullptr && *fn) (*fn)();
}
- (void)dealloc {
  delete fn;
  [super dealloc];
}
@end

namespace {

NSString* Text(const std::string& s) {
  NSString* t = [[[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding] autorelease];
  return t != nil ? t : @"";
}

// The main queue of AppKit: the main thread's run loop.
class MainQueue : public perchwick::Queue {
 public:
  void Post(std::function<void()> task) override {
    PWTask* t = [[PWTask alloc] init];
    t->fn = new std::function<void()>(std::move(task));
    // The perform keeps the task until it has run.
    [t performSelectorOnMainThread:@selector(run) withObject:nil waitUntilDone:NO];
    [t release];
  }
  void PostAfter(double seconds, std::function<void()> task) override {
    // The delayed perform belongs to the main thread's run loop, so the
    // timer is set there.
    Post([task = std::move(task), seconds]() mutable {
      PWTask* t = [[PWTask alloc] init];
      t->fn = new std::function<void()>(std::move(task));
      [t performSelector:@selector(run) withObject:nil afterDelay:seconds];
      [t release];
    });
  }
};

}  // namespace

@interface Launcher : NSObject <NSApplicationDelegate> {
  BOOL menuBarOnly;
  NSStatusItem* statusItem;
  NSMenu* menu;
  // Made once and kept for the life of the process.
  perchwick::App* app;
  perchwick::Shell* shell;
}
- (instancetype)initWithMenuBarOnly:(BOOL)flag;
- (void)fill:(const perchwick::MenuModel&)model;
- (void)terminate:(BOOL)pending;
- (void)picked:(NSMenuItem*)item;
- (void)willPowerOff:(NSNotification*)notification;
@end

namespace {

class AppKitShell : public perchwick::Shell {
 public:
  explicit AppKitShell(Launcher* owner) : owner_(owner) {}
  void Show(const perchwick::MenuModel& model) override { [owner_ fill:model]; }
  void Terminate(bool pending) override { [owner_ terminate:pending]; }

 private:
  Launcher* owner_;
};

// Returns only when no other copy runs.
void handOffToRunningCopy(bool menuBarOnly) {
  const pid_t self = getpid();
  NSArray* copies = [NSRunningApplication runningApplicationsWithBundleIdentifier:launcherBundleID];
  for (NSUInteger i = 0; i < [copies count]; ++i) {
    NSRunningApplication* other = [copies objectAtIndex:i];
    if ([other processIdentifier] == self) continue;
    if (menuBarOnly) exit(0);
    [other activateWithOptions:0];
    NSURL* where = [other bundleURL];
    if (where == nil) exit(0);
    // Opening the running copy's bundle again, without a new instance,
    // makes it receive a reopen. The open is given at most 5 s.
#ifndef GNUSTEP  // macOS only: open configurations and their completion
    NSWorkspaceOpenConfiguration* config = [NSWorkspaceOpenConfiguration configuration];
    [config setCreatesNewApplicationInstance:NO];
    dispatch_semaphore_t opened = dispatch_semaphore_create(0);
    [[NSWorkspace sharedWorkspace] openApplicationAtURL:where
                                          configuration:config
                                      completionHandler:^(NSRunningApplication*, NSError*) {
                                        dispatch_semaphore_signal(opened);
                                      }];
    dispatch_semaphore_wait(opened, dispatch_time(DISPATCH_TIME_NOW, 5 * static_cast<int64_t>(NSEC_PER_SEC)));
#else
    [[NSWorkspace sharedWorkspace] launchApplication:[where path]];
#endif
    exit(0);
  }
}

}  // namespace

@implementation Launcher

- (instancetype)initWithMenuBarOnly:(BOOL)flag {
  self = [super init];
  if (self != nil) {
    menuBarOnly = flag;
    menu = [[NSMenu alloc] initWithTitle:@""];
    shell = new AppKitShell(self);
    app = new perchwick::App(*shell, std::make_shared<MainQueue>(), flag, std::string([NSHomeDirectory() UTF8String]));
  }
  return self;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  statusItem = [[[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength] retain];
  NSImage* image = [NSImage imageNamed:@"menubar-icon"];
#ifndef GNUSTEP  // macOS only: the button, system symbols, template images
  if (image == nil) image = [NSImage imageWithSystemSymbolName:@"hammer" accessibilityDescription:@"Trelvik"];
  if (statusItem.button != nil) {
    if (image != nil) {
      [image setSize:NSMakeSize(18, 18)];
      [image setTemplate:YES];
      [image setAccessibilityDescription:@"Trelvik"];
      statusItem.button.image = image;
    }
    statusItem.button.toolTip = @"Trelvik";
  }
#else
  if (image != nil) {
    [image setSize:NSMakeSize(18, 18)];
    [statusItem setImage:image];
  }
  [statusItem setToolTip:@"Trelvik"];
#endif
  [statusItem setMenu:menu];
  [[[NSWorkspace sharedWorkspace] notificationCenter] addObserver:self
                                                         selector:@selector(willPowerOff:)
                                                             name:NSWorkspaceWillPowerOffNotification
                                                           object:nil];
  app->DidFinishLaunching();
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  app->ShouldHandleReopen();
  return NO;
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return app->ShouldTerminate() ? NSTerminateNow : NSTerminateLater;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  app->WillTerminate();
}

- (void)willPowerOff:(NSNotification*)notification {
  app->WillPowerOff();
}

- (void)picked:(NSMenuItem*)item {
  perchwick::Row row;
  row.tag = [item tag];
  if ([[item representedObject] isKindOfClass:[NSString class]])
    row.local = std::string([(NSString*)[item representedObject] UTF8String]);
  app->Picked(row);
}

- (void)terminate:(BOOL)pending {
  if (pending) {
    [NSApp replyToApplicationShouldTerminate:YES];
  } else {
    [NSApp terminate:nil];
  }
}

- (void)fill:(const perchwick::MenuModel&)model {
  [menu setAutoenablesItems:NO];
  while ([menu numberOfItems] > 0) [menu removeItemAtIndex:0];
  for (const perchwick::Row& row : perchwick::Rows(model)) {
    if (row.separator) {
      [menu addItem:[NSMenuItem separatorItem]];
      continue;
    }
    NSMenuItem* item = [[NSMenuItem alloc] initWithTitle:Text(row.title) action:@selector(picked:) keyEquivalent:@""];
    [item setTarget:self];
    [item setTag:static_cast<NSInteger>(row.tag)];
    [item setRepresentedObject:row.local ? Text(*row.local) : nil];
    [item setState:row.on ? NSOnState : NSOffState];
    [item setEnabled:row.enabled];
    [menu addItem:item];
    [item release];
  }
  NSString* tip = model.tooltip.empty() ? @"Trelvik" : Text(model.tooltip);
#ifndef GNUSTEP  // macOS only
  if (statusItem.button != nil) statusItem.button.toolTip = tip;
#else
  [statusItem setToolTip:tip];
#endif
}

@end

// Built without automatic reference counting: objects made here are
// released by hand, and main keeps one autorelease pool.
int main(int argc, char** argv) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  {
    std::vector<std::string> args(argv + 1, argv + argc);
    id short_version = [[NSBundle mainBundle] objectForInfoDictionaryKey:@"CFBundleShortVersionString"];
    const std::string version =
        [short_version isKindOfClass:[NSString class]] ? std::string([(NSString*)short_version UTF8String]) : "dev";
    if (std::optional<int> done = perchwick::Command(args, version, std::cout, std::cerr)) return *done;
    std::signal(SIGPIPE, SIG_IGN);
    bool menuBarOnly = false;
    for (const std::string& a : args)
      if (a == "--menu-bar-only") menuBarOnly = true;
    handOffToRunningCopy(menuBarOnly);
    NSApplication* application = [NSApplication sharedApplication];
#ifndef GNUSTEP  // macOS only: no Dock icon
    [application setActivationPolicy:NSApplicationActivationPolicyAccessory];
#endif
    Launcher* delegate = [[Launcher alloc] initWithMenuBarOnly:menuBarOnly];
    [application setDelegate:delegate];
    [application run];
  }
  [pool release];
  return 0;
}
