// The in-process event bus: bus.h (Bus, Client), publish.h (Publisher),
// subscribe.h (Subscriber, SubscriberFunc, Monitor).
#pragma once

#include "util/eventbus/bus.h"
#include "util/eventbus/publish.h"
#include "util/eventbus/subscribe.h"
