// The data model: shared services (all of them printers) with their media, print jobs, the
// namespaces in which services are published and the shares of a service in a namespace. Each
// persistent object is one row of its table, whose last column holds the object's JSON.
// This header pulls in every class of the model; code that needs one class may include just its
// header.
#pragma once

#include "RUJob.h"
#include "RUJobState.h"
#include "RUMedia.h"
#include "RUNamespacePublisher.h"
#include "RUNomspace.h"
#include "RUPrinter.h"
#include "RURow.h"
#include "RUService.h"
#include "RUShare.h"
