// The request module: the worker's client of the platform's web JSON API.
//
// `Request` (option.h) is the client itself, made once at start-up and used
// by every collector; call.h holds the pieces one call is made of, for the
// account module's login check; decode.h the one decoder of all answer
// records; http_client.h the HTTP client underneath.
#ifndef MODULE_REQUEST_REQUEST_H_
#define MODULE_REQUEST_REQUEST_H_

#include "module/request/api.h"
#include "module/request/api_live.h"
#include "module/request/app.h"
#include "module/request/call.h"
#include "module/request/decode.h"
#include "module/request/http_client.h"
#include "module/request/option.h"
#include "module/request/result.h"
#include "module/request/values.h"
#include "module/rng/random.h"

#endif  // MODULE_REQUEST_REQUEST_H_
