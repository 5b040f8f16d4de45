// Client of the app API's dynamic-feed service `bilibili.app.dynamic.v2.Dynamic`.
//
// The space dynamic collector calls DynSpace; the client offers every
// operation of the service, one method each under the operation's name, made
// from the table BILIBILI_DYNAMIC_OPERATIONS below. Calls run through the
// connection's invoker like every other schema call (proto/support/call.h).
#ifndef PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_
#define PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_

#include <memory>
#include <string_view>

#include "proto/bilibili/app/dynamic/dynamic/dynamic.pb.h"
#include "proto/support/call.h"

// The operations of `Dynamic` in the schema's order, each as
// X(operation, request, reply). tests/proto/app_clients_test.cc holds the
// table to the service's descriptor.
#define BILIBILI_DYNAMIC_OPERATIONS(X)                                                 \
  X(AlumniDynamics, AlumniDynamicsReq, AlumniDynamicsReply)                            \
  X(CampusBillBoard, CampusBillBoardReq, CampusBillBoardReply)                         \
  X(CampusEntryTab, CampusEntryTabReq, CampusEntryTabResp)                             \
  X(CampusFeedback, CampusFeedbackReq, CampusFeedbackReply)                            \
  X(CampusHomePages, CampusHomePagesReq, CampusHomePagesReply)                         \
  X(CampusMateLikeList, CampusMateLikeListReq, CampusMateLikeListReply)                \
  X(CampusMngDetail, CampusMngDetailReq, CampusMngDetailReply)                         \
  X(CampusMngQuizOperate, CampusMngQuizOperateReq, CampusMngQuizOperateReply)          \
  X(CampusMngSubmit, CampusMngSubmitReq, CampusMngSubmitReply)                         \
  X(CampusRcmd, CampusRcmdReq, CampusRcmdReply)                                        \
  X(CampusRcmdFeed, CampusRcmdFeedReq, CampusRcmdFeedReply)                            \
  X(CampusRecommend, CampusRecommendReq, CampusRecommendReply)                         \
  X(CampusRedDot, CampusRedDotReq, CampusRedDotReply)                                  \
  X(CampusSquare, CampusSquareReq, CampusSquareReply)                                  \
  X(CampusTopicRcmdFeed, CampusTopicRcmdFeedReq, CampusTopicRcmdFeedReply)             \
  X(DynAdditionCommonFollow, DynAdditionCommonFollowReq, DynAdditionCommonFollowReply) \
  X(DynAll, DynAllReq, DynAllReply)                                                    \
  X(DynAllPersonal, DynAllPersonalReq, DynAllPersonalReply)                            \
  X(DynAllUpdOffset, DynAllUpdOffsetReq, NoReply)                                      \
  X(DynDetail, DynDetailReq, DynDetailReply)                                           \
  X(DynDetails, DynDetailsReq, DynDetailsReply)                                        \
  X(DynFakeCard, DynFakeCardReq, DynFakeCardReply)                                     \
  X(DynFriend, DynFriendReq, DynFriendReply)                                           \
  X(DynLight, DynLightReq, DynLightReply)                                              \
  X(DynMixUpListViewMore, DynMixUpListViewMoreReq, DynMixUpListViewMoreReply)          \
  X(DynRcmdUpExchange, DynRcmdUpExchangeReq, DynRcmdUpExchangeReply)                   \
  X(DynSearch, DynSearchReq, DynSearchReply)                                           \
  X(DynServerDetails, DynServerDetailsReq, DynServerDetailsReply)                      \
  X(DynSpace, DynSpaceReq, DynSpaceRsp)                                                \
  X(DynSpaceSearchDetails, DynSpaceSearchDetailsReq, DynSpaceSearchDetailsReply)       \
  X(DynTab, DynTabReq, DynTabReply)                                                    \
  X(DynThumb, DynThumbReq, NoReply)                                                    \
  X(DynUnLoginRcmd, DynRcmdReq, DynRcmdReply)                                          \
  X(DynVideo, DynVideoReq, DynVideoReply)                                              \
  X(DynVideoPersonal, DynVideoPersonalReq, DynVideoPersonalReply)                      \
  X(DynVideoUpdOffset, DynVideoUpdOffsetReq, NoReply)                                  \
  X(DynVote, DynVoteReq, DynVoteReply)                                                 \
  X(FeedFilter, FeedFilterReq, FeedFilterReply)                                        \
  X(FetchTabSetting, NoReq, FetchTabSettingReply)                                      \
  X(HomeSubscribe, HomeSubscribeReq, HomeSubscribeReply)                               \
  X(LbsPoi, LbsPoiReq, LbsPoiReply)                                                    \
  X(LegacyTopicFeed, LegacyTopicFeedReq, LegacyTopicFeedReply)                         \
  X(LikeList, LikeListReq, LikeListReply)                                              \
  X(OfficialAccounts, OfficialAccountsReq, OfficialAccountsReply)                      \
  X(OfficialDynamics, OfficialDynamicsReq, OfficialDynamicsReply)                      \
  X(ReactionList, ReactionListReq, ReactionListReply)                                  \
  X(RepostList, RepostListReq, RepostListRsp)                                          \
  X(SchoolRecommend, SchoolRecommendReq, SchoolRecommendReply)                         \
  X(SchoolSearch, SchoolSearchReq, SchoolSearchReply)                                  \
  X(SetDecision, SetDecisionReq, NoReply)                                              \
  X(SetRecentCampus, SetRecentCampusReq, NoReply)                                      \
  X(SubscribeCampus, SubscribeCampusReq, NoReply)                                      \
  X(TopicList, TopicListReq, TopicListReply)                                           \
  X(TopicSquare, TopicSquareReq, TopicSquareReply)                                     \
  X(UnfollowMatch, UnfollowMatchReq, NoReply)                                          \
  X(UpdateTabSetting, UpdateTabSettingReq, NoReply)

namespace bilibili::app::dynamic::v2 {

// Full method names, one per operation: kDynSpaceMethod is
// "/bilibili.app.dynamic.v2.Dynamic/DynSpace".
#define DYNAMIC_METHOD_NAME(Operation, Request, Reply) \
  inline constexpr std::string_view k##Operation##Method = "/bilibili.app.dynamic.v2.Dynamic/" #Operation;
BILIBILI_DYNAMIC_OPERATIONS(DYNAMIC_METHOD_NAME)
#undef DYNAMIC_METHOD_NAME

// Each operation starts its unary call on the connection and the queue it is
// given, and runs `done` once with the reply or the call's error unchanged,
// as rpc::CallAsync says. It adds no retry, deadline or metadata of its own.
//
// Inside the class the methods DynTab and TopicList hide the messages of
// those names; write them `v2::DynTab` and `v2::TopicList` there.
class DynamicClient {
 public:
  explicit DynamicClient(rpc::Connection connection);

#define DYNAMIC_OPERATION(Operation, Request, Reply)                                                    \
  void Operation(grpc::CompletionQueue& queue, const rpc::CallContext& context, const Request& request, \
                 rpc::ReplyDone<Reply> done);
  BILIBILI_DYNAMIC_OPERATIONS(DYNAMIC_OPERATION)
#undef DYNAMIC_OPERATION

 private:
  rpc::Connection connection_;
};

std::unique_ptr<DynamicClient> NewDynamicClient(rpc::Connection connection);

}  // namespace bilibili::app::dynamic::v2

#endif  // PROTO_BILIBILI_APP_DYNAMIC_DYNAMIC_DYNAMIC_CLIENT_H_
