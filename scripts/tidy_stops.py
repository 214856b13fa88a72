#!/usr/bin/env python3
"""The stop rule of tidy.sh, judged on types as the compiler sees them.

Whatever starts tasks stops them, and its owner awaits that stop. Something
owns a task group when its type holds one, whatever the group is called
there: the group itself (behind any alias or template parameter, const or
not), an array of one, or a template holding one as an argument
(std::unique_ptr<const TaskGroup>, std::unique_ptr<TaskGroup[]>,
std::optional, std::tuple, std::variant, std::vector<std::unique_ptr<
TaskGroup>>, std::map<K, TaskGroup>, a template of ours), down to DEPTH
steps (below), but not a std::shared_ptr, std::weak_ptr, reference or
pointer, which only borrow it. Owners:
  - a class with such a field or base, or whose code makes a group
    (std::make_shared, std::allocate_shared, std::make_unique or new of a
    group, in a member function, an initialiser or a default member
    initialiser): the class (or, nested, the class it is nested in) declares
    a stop returning an awaitable (stop, stop_all, shutdown or close; its own
    or one it inherits) that some statement of the server's code awaits or
    returns to be awaited, called on any name whose type has that stop (a
    derived class's name calling a base's stop, or a base's name calling an
    override, count as well);
  - a local of such a type, or a local that a group made in a function goes
    into: the function awaits the group's shutdown itself, on every way out
    of the local's block: in a statement of that block (not inside a
    branch, a loop or a lambda, but for `if (group)` or `if (group !=
    nullptr)` around that statement alone), and before each way out that
    comes ahead of that statement (a return or co_return, a goto, a break
    or continue that leaves the block) in the way out's own block. A local of a
    member function that is not awaited there falls to its class (above)
    when it holds the group through an owning pointer it may hand to the
    class; one that holds it by value ends with the function, and so has
    nobody else to stop it, as has one of a free function, a group made in
    a free function that no local of it holds and awaits, and a variable of
    a namespace. (An exception is no way out the rule judges: the server's
    code returns its errors.)
A stop (or a local's shutdown) counts as awaited only where the statement
that awaits or returns it is in the function the call is made in (not a
lambda's body inside a co_await, which makes the awaitable and drops it),
and no call beside it hands it to a detached run (co_spawn(..., detached)).
A stop's awaitable kept in a local counts where a later statement of that
function awaits or returns the local as it is (co_await std::move(s),
co_return s, return s), or a local it was moved or copied into once (auto
t = std::move(s); co_await std::move(t)). In a lambda's body it counts only
when the lambda is run: called where it is made, handed to a call or a
constructor, returned, or held by a local that its function calls or hands
(as it is or moved) to a call or to the making of an object; not when the
lambda is dropped where it is made (a statement of its own, cast to void,
handed to a detached run), nor when the local that holds it is only named
otherwise (cast to void, copied into another local, measured with sizeof)
or never named again, nor when it is made in the body of a lambda that is
not run. A stop's awaitable moved into a member (`stopping_ = x->stop()`)
counts where a stop of the member's holder awaits the member (`co_await
std::move(*stopping_)` in the holder's own stop) and that stop counts as
awaited itself.

A limit, known and held by the self-test (the lines marked `// known` in
scripts/tidy_test.sh), since the types do not tell it: a lambda handed to
a call, or made into a std::function, counts as run whatever is done with
it (a callee that drops it, a std::function nobody calls, passes).

The toolkit's own spawn (common::async::spawn), whose handle does not stop
the task when dropped, is named outside the async toolkit only in the
functions listed (--allow-spawn FILE:FUNCTION, each with its reason in
tidy.sh); an entry that lets no spawn through is out of date.

Only the server's code counts (components/*/src and include); tests and test
helpers run their own contexts. A unit clang cannot parse without an error
fails the rule: clang judges the rest on a tree rebuilt around what it could
not read.

  tidy_stops.py --root DIR --db DIR [--jobs N] [--cache DIR [--fallback-cache DIR]]
                [--allow FILE:CLASS]...
                [--allow-spawn FILE:FUNCTION]...

DIR/compile_commands.json (the build's, for GCC) is run through
clang-query 16 (package clang-tools-16), one translation unit of the
server's code at a time (the unity batches of a target read together, a few
at once: joined_units); prints FILE:LINE<TAB>KIND for each refusal (KIND:
nostop, unawaited, free, exit, spawn; FILE:FUNCTION<TAB>stale for an entry
out of date) and exits 1 when there is any, 2 when a unit could not be read whole.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

QUERY = "clang-query-16"
CLANG = "clang++-16"
GROUP_NAME = "::mirbex::common::async::TaskGroup"
STOP_NAMES = ("stop", "stop_all", "shutdown", "close")
MAKERS = ("::std::make_shared", "::std::allocate_shared", "::std::make_unique",
          "::std::make_shared_for_overwrite", "::std::make_unique_for_overwrite")
BORROWERS = ("::std::shared_ptr", "::std::weak_ptr", "::std::__shared_ptr", "::std::__weak_ptr",
             "::std::reference_wrapper", "::std::function", "::std::span")
SERVER_FILE = r"/components/[^/]+/(src|include)/"
TEST_FILE = r"/components/[^/]+/(tests|testing|test_helpers)/"


def names(values):
    return ", ".join('"%s"' % v for v in values)


GROUP = 'qualType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(cxxRecordDecl(hasName("%s"))))))' % GROUP_NAME
# Owning pointers, through which a group held may be handed on (a local
# of a member function moved into its class); what holds a group otherwise
# holds it by value.
HANDED = ("::std::unique_ptr", "::std::__uniq_ptr_impl", "::std::__uniq_ptr_data")
# How many steps a type is read down to find a group: a template argument,
# an array's element, or a step of sugar (a written template's arguments, an
# alias, a namespace's qualification, a deduced type), which a written
# template spends besides its argument. Sixteen reach a group eight written
# templates deep (a template argument pack, as of std::tuple or
# std::variant, is read only as written) and sixteen deep behind aliases.
DEPTH = 16


def type_steps(family, borrowers):
    """clang-query `let` commands naming the types that hold a group,
    `family`0 to `family`DEPTH: the group itself, or a type with one that
    holds a group one step down (each level named once, so that the query
    grows with the depth, not as its power). Through none of `borrowers`.
    (A matcher of a Type among others inside qualType() is spelled
    qualType(...) itself: unwrapped, clang-query 16 takes it for one that
    never matches, and unless() of it for one that always does.)"""
    commands = ["let %s0 %s" % (family, GROUP)]
    for n in range(1, DEPTH + 1):
        held = "%s%d" % (family, n - 1)
        lends = "hasUnqualifiedDesugaredType(recordType(hasDeclaration(namedDecl(hasAnyName(%s)))))" % names(borrowers)
        commands.append(
            "let %s%d qualType(anyOf(%s, "
            "qualType(hasUnqualifiedDesugaredType(arrayType(hasElementType(%s)))), "
            "qualType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(classTemplateSpecializationDecl("
            "unless(hasAnyName(%s)), hasAnyTemplateArgument(refersToType(%s))))))), "
            "qualType(unless(qualType(%s)), qualType(templateSpecializationType(hasAnyTemplateArgument("
            "refersToType(%s))))), "
            "qualType(elaboratedType(namesType(%s))), "
            "qualType(typedefType(hasDeclaration(typedefNameDecl(hasType(%s))))), "
            "qualType(autoType(hasDeducedType(%s)))))"
            % (family, n, GROUP, held, names(borrowers), held, lends, held, held, held, held))
    return commands


# A type that holds a group (OWN), and one that holds it by value, not
# through an owning pointer (BY_VALUE).
OWN = "own%d" % DEPTH
BY_VALUE = "value%d" % DEPTH
TYPE_COMMANDS = type_steps("own", BORROWERS) + type_steps("value", BORROWERS + HANDED)
AWAITABLE = ('qualType(hasUnqualifiedDesugaredType(recordType(hasDeclaration('
             'classTemplateSpecializationDecl(hasName("::boost::asio::awaitable"))))))')
STOP = "cxxMethodDecl(hasAnyName(%s), returns(%s))" % (names(STOP_NAMES), AWAITABLE)
IN_SERVER = 'isExpansionInFileMatching("%s")'


def record_parts(allowed):
    """What is bound of an owning class (bound as k): the class its stop
    comes from (s: itself or a base), the class it is nested in (o) and that
    one's stop (os); a when the class is let through."""
    stopper = 'cxxRecordDecl(hasMethod(%s), unless(hasName("%s")))' % (STOP, GROUP_NAME)
    parts = [
        'optionally(isSameOrDerivedFrom(%s.bind("s")))' % stopper,
        'optionally(hasDeclContext(cxxRecordDecl(optionally(isSameOrDerivedFrom(%s.bind("os")))).bind("o")))'
        % stopper,
    ]
    if allowed:
        parts.append('optionally(cxxRecordDecl(anyOf(%s)).bind("a"))' % ", ".join(allowed))
    return ", ".join(parts)


# The completion token that drops what it is handed: an awaitable handed
# with it to co_spawn is run, never awaited.
DETACHED = ('hasType(qualType(hasUnqualifiedDesugaredType(recordType(hasDeclaration('
            'cxxRecordDecl(hasName("::boost::asio::detached_t")))))))')
SPAWN = "::mirbex::common::async::spawn"
# The async toolkit, whose own parts (the task group) spawn tasks.
TOOLKIT = r"/components/mirbex-common/(src|include/mirbex/common)/async/"


def awaited_here(kinds):
    """A call whose value a statement of `kinds` awaits or returns in the
    call's own function (not in a function or lambda around the one the call
    is made in, whose body only makes the awaitable and drops it), and that
    no call beside it hands to a detached run. Made in a lambda's body, the
    innermost lambda around it is bound (lambda): it counts only when that
    lambda is run (the lambdas query below)."""
    same = 'forFunction(functionDecl(equalsBoundNode("cf")))'
    return ('forFunction(functionDecl().bind("cf")), hasAncestor(stmt(anyOf(%s), %s)), '
            "unless(hasAncestor(callExpr(hasAnyArgument(%s), %s))), %s" % (kinds, same, DETACHED, same, IN_LAMBDA))


# The innermost lambda whose body holds a node (bound as lambda).
IN_LAMBDA = ('optionally(allOf(forFunction(cxxMethodDecl(ofClass(isLambda()))), '
             'hasAncestor(lambdaExpr().bind("lambda"))))')
LOOPS = "forStmt(), whileStmt(), doStmt(), cxxForRangeStmt()"
# Statements that hold others whose way through them is not always taken.
BRANCHES = "ifStmt(), %s, switchStmt(), cxxTryStmt(), compoundStmt(), labelStmt()" % LOOPS
# The ways out of a block before its end.
EXITS = "returnStmt(), coreturnStmt(), breakStmt(), continueStmt(), gotoStmt()"
# What a lambda's value may be wrapped in where it is dropped (a statement of
# its own, or cast to void).
IMPLICIT = "anyOf(exprWithCleanups(), cxxBindTemporaryExpr(), materializeTemporaryExpr(), implicitCastExpr())"


def dropped_here(levels=3):
    """A node whose value is dropped: a statement of its own (a child of a
    block) or cast to void, through up to `levels` implicit nodes."""
    ctx = "anyOf(compoundStmt(), explicitCastExpr(hasDestinationType(voidType())))"
    inner = "stmt(%s)" % ctx
    for _ in range(levels):
        inner = "stmt(anyOf(%s, stmt(%s, hasParent(%s))))" % (ctx, IMPLICIT, inner)
    return "hasParent(%s)" % inner


def queries(root, allowed, spawns):
    """The queries of the rule: those of declarations (matched on every
    declaration of a unit) and those of statements (matched below the
    declarations of the tree that can hold them)."""
    server = IN_SERVER % (re.escape(root) + SERVER_FILE)
    parts = record_parts(allowed)
    k = 'cxxRecordDecl(%s).bind("k")' % parts
    function = ('functionDecl(unless(cxxMethodDecl(ofClass(isLambda()))), '
                'optionally(cxxMethodDecl(ofClass(%s)).bind("member"))).bind("fn")' % k)
    # (Each query tests the node's kind and names before its file, the
    # dearest test.)
    made = ("anyOf(callExpr(callee(functionDecl(hasAnyName(%s), hasTemplateArgument(0, refersToType(%s))))), "
            "cxxNewExpr(hasType(pointsTo(%s))))" % (names(MAKERS), OWN, OWN))
    local = "varDecl(hasLocalStorage(), unless(parmVarDecl()))"
    # A statement that runs its one statement (not a branch or loop) when
    # the local shut down holds a group: `if (calls)`, `if (calls !=
    # nullptr)`, without an else (none held, there is nothing to shut down).
    this = 'declRefExpr(to(varDecl(equalsBoundNode("shut"))))'
    plain = "stmt(unless(anyOf(%s)))" % BRANCHES
    guarded = ('ifStmt(unless(hasElse(stmt())), hasThen(stmt(anyOf(%s, compoundStmt(statementCountIs(1), has(%s))))), '
               'hasCondition(expr(ignoringImplicit(expr(anyOf(%s, cxxMemberCallExpr(callee(cxxConversionDecl()), '
               'on(ignoringImplicit(%s))), binaryOperation(hasOperatorName("!="), hasLHS(ignoringImplicit(%s)), '
               'hasRHS(ignoringImplicit(cxxNullPtrLiteralExpr())))))))))' % (plain, plain, this, this, this))
    # A local shut down, with the block it is declared in (vscope).
    shut = ('varDecl(hasLocalStorage(), unless(parmVarDecl()), '
            'optionally(hasParent(declStmt(hasParent(compoundStmt().bind("vscope")))))).bind("shut")')
    # A local that holds a group, or that a group made in its function goes
    # into.
    group_local = "hasLocalStorage(), unless(parmVarDecl()), anyOf(hasType(%s), hasDescendant(expr(%s)))" % (OWN, made)
    # A spawn is let through in the functions listed, each bound by its
    # place in the list (so that an entry that lets nothing through is told).
    let_through = "".join(', optionally(hasAncestor(functionDecl(hasName("%s"), isExpansionInFileMatching("%s$"))'
                          '.bind("spawn%d")))' % (name, re.escape(file), n)
                          for n, (file, name) in enumerate(spawns))
    # A stop's call: the class it is declared in (via), and the class of the
    # name it is called on (obj).
    stop_call = ('callee(%s), %s, callee(cxxMethodDecl(ofClass(cxxRecordDecl().bind("via")))), '
                 'optionally(on(ignoringImpCasts(expr(anyOf(hasType(cxxRecordDecl().bind("obj")), '
                 'hasType(pointsTo(cxxRecordDecl().bind("obj"))))))))' % (STOP, server))
    # A local that keeps a stop's awaitable, named as it is (or moved), as
    # the statement that awaits or returns it does (the let named keptref).
    ref = "keptref"
    passed = "passedref"
    # A name of a local that holds a lambda whose body calls a stop.
    held_ref = ('declRefExpr(to(varDecl(hasLocalStorage(), hasInitializer(ignoringImplicit(lambdaExpr(hasDescendant('
                'cxxMemberCallExpr(callee(%s))))))).bind("named")))' % STOP)
    # Such a name as a call's argument: as it is or moved, and taken by a
    # parameter of the call by value (a copy or move of the lambda made for it).
    named_or_moved = ('expr(anyOf(%s, callExpr(callee(functionDecl(hasName("::std::move"))), argumentCountIs(1), '
                      'hasArgument(0, ignoringImplicit(%s)))))' % (held_ref, held_ref))
    handed = ('ignoringImplicit(expr(anyOf(%s, cxxConstructExpr(argumentCountIs(1), '
              'hasArgument(0, ignoringImplicit(%s))))))' % (named_or_moved, named_or_moved))
    declarations = [
        # A field or a base of a class.
        'fieldDecl(hasType(%s), %s, hasDeclContext(%s)).bind("field")' % (OWN, server, k),
        'decl(cxxRecordDecl(%s, isDefinition(), hasDirectBase(hasType(%s)), %s).bind("k")).bind("base")'
        % (server, OWN, parts),
        # A local or a namespace variable that holds a group; one that holds
        # it by value (not through an owning pointer it could hand on) ends
        # with its function.
        'varDecl(hasType(%s), unless(parmVarDecl()), %s, optionally(hasAncestor(%s)), '
        'optionally(varDecl(hasType(%s)).bind("byvalue"))).bind("var")'
        % (OWN, server, function, BY_VALUE),
        # Which stop overrides which.
        'cxxMethodDecl(%s, ofClass(cxxRecordDecl().bind("from")), '
        'forEachOverridden(cxxMethodDecl(ofClass(cxxRecordDecl().bind("to")))))' % STOP,
        # Each way out of the block of a local that holds a group (a return,
        # or a break or continue with the loop it may leave: target or
        # loop), with the block it is written in (xblock).
        'varDecl(%s, %s, hasDeclContext(functionDecl().bind("vf")), hasParent(declStmt(hasParent(compoundStmt('
        'forEachDescendant(stmt(anyOf(%s), forFunction(functionDecl(equalsBoundNode("vf"))), '
        'hasAncestor(compoundStmt().bind("xblock")), '
        'optionally(hasAncestor(stmt(anyOf(%s, switchStmt())).bind("target"))), '
        'optionally(hasAncestor(stmt(anyOf(%s)).bind("loop"))), optionally(stmt(breakStmt()).bind("brk")), '
        'optionally(stmt(continueStmt()).bind("cont"))).bind("exit"))).bind("scope"))))).bind("gv")'
        % (group_local, server, EXITS, LOOPS, LOOPS),
        # A stop's awaitable kept in a local (the local awaited: kept, below).
        'varDecl(hasLocalStorage(), unless(parmVarDecl()), hasInitializer(ignoringImplicit(cxxMemberCallExpr(%s, '
        'forFunction(functionDecl().bind("cf")), %s).bind("await")))).bind("keeps")' % (stop_call, IN_LAMBDA),
        # A local that holds a lambda whose body calls a stop.
        'varDecl(hasLocalStorage(), hasInitializer(ignoringImplicit(lambdaExpr(%s, hasDescendant(cxxMemberCallExpr('
        'callee(%s)))).bind("held")))).bind("holder")' % (server, STOP),
    ]
    statements = [
        # A group made in a default member initialiser.
        'expr(%s, %s, hasAncestor(fieldDecl(hasDeclContext(%s)))).bind("made")' % (made, server, k),
        # A group made in a function: into a local of it, or not.
        'expr(%s, %s, hasAncestor(%s), optionally(hasAncestor(%s.bind("into")))).bind("made")'
        % (made, server, function, local),
        # A local's group shut down (awaited) in its function, with the
        # statement that awaits it (shutstmt: one of a block, sblock, not a
        # branch or loop, in the same function).
        'cxxMemberCallExpr(callee(cxxMethodDecl(hasName("shutdown"), ofClass(hasName("%s")))), %s, %s, '
        "on(expr(anyOf("
        'ignoringParenImpCasts(declRefExpr(to(%s))), hasDescendant(declRefExpr(to(%s)))))), '
        'optionally(hasAncestor(stmt(anyOf('
        'stmt(hasParent(compoundStmt(unless(hasParent(%s))).bind("sblock")), %s), '
        'stmt(hasParent(compoundStmt().bind("sblock")), %s)), '
        'forFunction(functionDecl(equalsBoundNode("cf")))).bind("shutstmt")))).bind("call")'
        % (GROUP_NAME, server, awaited_here("coawaitExpr(), coreturnStmt()"), shut, shut, guarded, plain, guarded),
        # A stop awaited, or returned to be awaited.
        'cxxMemberCallExpr(%s, %s).bind("await")'
        % (stop_call, awaited_here("coawaitExpr(), coreturnStmt(), returnStmt()")),
        # A local that keeps a stop's awaitable, awaited or returned as it is
        # (or moved); and a local the kept one was moved (or copied) into.
        used(ref, server),
        used(passed, server),
        # A lambda whose body calls a stop: the lambda whose body it is
        # written in (within), whether it is dropped where it is made, or
        # handed to a detached run.
        'lambdaExpr(%s, hasDescendant(cxxMemberCallExpr(callee(%s))), forFunction(functionDecl().bind("lf")), '
        'optionally(allOf(forFunction(cxxMethodDecl(ofClass(isLambda()))), hasAncestor(lambdaExpr().bind("within")))), '
        'optionally(stmt(%s).bind("dropped")), '
        'optionally(hasAncestor(callExpr(hasAnyArgument(%s), forFunction(functionDecl(equalsBoundNode("lf"))))'
        '.bind("detached")))).bind("lam")' % (server, STOP, dropped_here(), DETACHED),
        # A local that holds such a lambda, run where it is named: called, or
        # handed (as it is or moved) to a call or to the making of an object
        # other than a copy of the lambda. Named in any other way (cast to
        # void, copied into another local, measured) it runs nothing.
        'expr(anyOf(callExpr(unless(callee(functionDecl(hasAnyName("::std::move", "::std::forward", '
        '"::std::as_const")))), hasAnyArgument(%s)), cxxConstructExpr(unless(hasType(cxxRecordDecl(isLambda()))), '
        'hasAnyArgument(%s))), %s)' % (handed, handed, server),
        # A stop's awaitable moved into a member (stored, into the field
        # sf); and a member awaited in a stop of its holder (the field af,
        # the class of that stop hs): the stored stop counts as awaited
        # when its holder's stop awaits the member and is awaited itself.
        'expr(anyOf(cxxOperatorCallExpr(hasOverloadedOperatorName("="), '
        'hasArgument(0, ignoringImplicit(memberExpr(member(fieldDecl().bind("sf"))))), '
        'hasArgument(1, ignoringImplicit(cxxMemberCallExpr(%s).bind("stored")))), '
        'binaryOperator(hasOperatorName("="), hasLHS(ignoringImplicit(memberExpr(member(fieldDecl().bind("sf"))))), '
        'hasRHS(ignoringImplicit(cxxMemberCallExpr(%s).bind("stored"))))))' % (stop_call, stop_call),
        'coawaitExpr(%s, hasDescendant(memberExpr(member(fieldDecl().bind("af")))), '
        'forFunction(cxxMethodDecl(%s, ofClass(cxxRecordDecl().bind("hs"))))).bind("fieldawait")' % (server, STOP),
        # The toolkit's spawn named outside the toolkit (called, or taken as
        # a function): its handle does not stop the task when dropped.
        'declRefExpr(to(functionDecl(hasName("%s"))), %s, unless(isExpansionInFileMatching("%s"))%s).bind("spawn")'
        % (SPAWN, server, TOOLKIT, let_through),
    ]
    return declarations, statements


def used(ref, server):
    """The statement that awaits or returns the local `ref` names, as it is
    (or moved)."""
    return ('stmt(stmt(anyOf(coawaitExpr(has(expr(ignoringImplicit(%s)))), coreturnStmt(has(expr(ignoringImplicit(%s)))), '
            'returnStmt(has(expr(ignoringImplicit(expr(anyOf(%s, cxxConstructExpr(argumentCountIs(1), '
            'hasArgument(0, ignoringImplicit(%s))))))))))), forFunction(functionDecl().bind("uf")), %s).bind("use")'
            % (ref, ref, ref, ref, server))


def lets():
    """The named parts the queries use (clang-query `let` commands)."""
    keeper = ('varDecl(hasLocalStorage(), unless(parmVarDecl()), hasInitializer(ignoringImplicit('
              'cxxMemberCallExpr(callee(%s))))).bind("kept")' % STOP)
    kept_name = ('expr(anyOf(declRefExpr(to(%s)), callExpr(callee(functionDecl(hasName("::std::move"))), '
                 'argumentCountIs(1), hasArgument(0, ignoringImplicit(declRefExpr(to(%s)))))))' % (keeper, keeper))
    # A local the kept one was moved or copied into, once.
    passer = ('varDecl(hasLocalStorage(), unless(parmVarDecl()), hasInitializer(ignoringImplicit(expr(anyOf(%s, '
              'cxxConstructExpr(argumentCountIs(1), hasArgument(0, ignoringImplicit(%s))))))))' % (kept_name, kept_name))
    return TYPE_COMMANDS + [
        'let keptref %s' % kept_name,
        'let passedref expr(anyOf(declRefExpr(to(%s)), callExpr(callee(functionDecl(hasName("::std::move"))), '
        'argumentCountIs(1), hasArgument(0, ignoringImplicit(declRefExpr(to(%s)))))))' % (passer, passer)]


ERROR = re.compile(r"(^|: )(fatal )?error: ")
NOTE = re.compile(r'^(.+?):(\d+):(\d+): note: "(\w+)" binds here$')


def clang_args(entry):
    """GCC's command line of a unit, for clang: C++23 is c++2b to clang 16;
    libstdc++ offers std::expected only with the concepts macro at its C++20
    value; no output, warnings or diagnostics colours. The precompiled
    header included (a GCC one) comes back apart, as (header, arguments)."""
    command = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    file = entry["file"]
    args = []
    header = None
    skip = False
    for i, a in enumerate(command[1:], 1):
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if a == "-include" and i + 1 < len(command) and command[i + 1].endswith("cmake_pch.hxx"):
            header = command[i + 1]
            skip = True
            continue
        if a in ("-std=c++23", "-std=gnu++23"):
            args += ["-std=c++2b", "-D__cpp_concepts=202002L", "-Wno-builtin-macro-redefined"]
            continue
        if a.startswith(("-W", "-fdiagnostics-color", "-fmacro-prefix-map")):
            continue
        if a == file or os.path.join(entry["directory"], a) == file:
            continue
        args.append(a)
    return header, args + ["-w"]


def header_plans(units):
    """How the clang precompiled header for each GCC one the units include is
    made: (directory, arguments) of its first unit, with the macros all its
    units define (a unit may define more)."""
    users = {}
    for entry in units:
        header, args = clang_args(entry)
        if header:
            users.setdefault(header, []).append((entry, args))
    plans = {}
    for header, entries in users.items():
        common = set.intersection(*({a for a in args if a.startswith("-D")} for _, args in entries))
        entry, args = entries[0]
        plans[header] = (entry["directory"], [a for a in args if not a.startswith("-D") or a in common])
    return plans


def precompile(header, plan, out):
    """Makes the clang precompiled header `out` of a GCC one by its plan;
    none when clang cannot (its units then include the header as it is)."""
    directory, args = plan
    proc = subprocess.run([CLANG] + args + ["-fpch-instantiate-templates", "-x", "c++-header", header, "-o", out],
                          cwd=directory, capture_output=True, text=True)
    if proc.returncode == 0:
        return out
    print("tidy: %s could not be precompiled (its units include it as it is):\n%s"
          % (header, proc.stderr[-1000:]), file=sys.stderr)
    return None


def run_unit(entry, query_args, headers, scratch):
    file = entry["file"]
    header, args = clang_args(entry)
    source = file
    if "parts" in entry:
        # Batches read together: one source that includes each of them.
        source = os.path.join(scratch, "joined-%s.cxx" % hashlib.sha256(file.encode()).hexdigest()[:16])
        with open(source, "w", encoding="utf-8") as joined:
            joined.write("".join('#include "%s"\n' % part["file"] for part in entry["parts"]))
    made = headers[header].result() if header in headers else None
    if made:
        args = ["-include-pch", made] + args
    elif header:
        args = ["-Wno-ignored-gch", "-include", header] + args
    proc = subprocess.run([QUERY] + query_args + [source, "--"] + args, cwd=entry["directory"],
                          capture_output=True, text=True)
    matches = []
    current = None
    for line in proc.stdout.splitlines():
        if line.startswith("Match #"):
            current = {}
            matches.append(current)
            continue
        m = NOTE.match(line)
        if m and current is not None:
            path = os.path.normpath(os.path.join(entry["directory"], m.group(1)))
            current[m.group(4)] = (path, int(m.group(2)), int(m.group(3)))
    # Any error fails the unit: after one, clang goes on with a tree it
    # rebuilt around what it could not parse (a function body dropped, a
    # call left out), whose findings would pass what it never read.
    errors = [line for line in proc.stderr.splitlines() if ERROR.search(line)]
    if proc.returncode != 0 and not errors:
        errors = proc.stderr.splitlines()[-5:] or ["clang-query ended with status %d" % proc.returncode]
    return file, matches, errors


def server_units(db, root):
    """The units of the compile database that hold server code: a source of
    components/*/src, or a unity batch of such sources."""
    units = []
    for entry in db:
        file = entry["file"]
        if re.search(r"\.gch$|cmake_pch", file):
            continue
        sources = [file]
        if "/Unity/" in file:
            sources = batch_sources(file)
        if any(re.search(re.escape(root) + r"/components/[^/]+/src/", s) and not re.search(TEST_FILE, s)
               for s in sources):
            units.append(entry)
    return units


# How many sources the batches read together hold at most: the cost of a
# unit is mostly what every unit pays (the headers' templates made for the
# same types again), so that a target's batches read as one take a fifth of
# their time apart (the stop rule's first read of the tree: 318 CPU-seconds
# against 734); the bound keeps a unit's memory under 1.7 GB, as a batch's
# compile is kept under 2 (the application's 84 sources at once took 2.3).
JOIN_SOURCES = 48


def batch_sources(file):
    with open(file, encoding="utf-8") as batch:
        return re.findall(r'#include "([^"]+)"', batch.read())


def joined_units(units, files):
    """The units to read: the unity batches of one target that share a
    command (but for their own file and object) are read together, up to
    JOIN_SOURCES sources a unit, as a larger batch would be compiled (no name
    local to one source of a target is declared in another of it:
    scripts/unity_names.py); every other unit as it is. A joined unit is
    named by its batches ("<folder>/unity_0_cxx.cxx+unity_1_cxx.cxx"), holds
    their entries in "parts", and is read from every file they are read from
    (`files`, updated; none when the build has no record of one)."""
    groups = {}
    out = []
    for entry in units:
        file = entry["file"]
        if "/Unity/" not in file:
            out.append(entry)
            continue
        command = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        shape = [a for a in command if a != file and not a.endswith((".o", ".obj"))]
        groups.setdefault((entry["directory"], os.path.dirname(file), tuple(shape)), []).append(entry)
    for (_, folder, _), entries in groups.items():
        entries.sort(key=lambda e: e["file"])
        chunk = []
        count = 0

        def flush():
            if len(chunk) == 1:
                out.append(chunk[0])
            elif chunk:
                joined = dict(chunk[0])
                joined["file"] = os.path.join(folder, "+".join(os.path.basename(e["file"]) for e in chunk))
                joined["parts"] = list(chunk)
                parts = [files[e["file"]] for e in chunk]
                files[joined["file"]] = None if any(p is None for p in parts) else sorted(set().union(*parts))
                out.append(joined)

        for entry in entries:
            n = len(batch_sources(entry["file"]))
            if chunk and count + n > JOIN_SOURCES:
                flush()
                chunk, count = [], 0
            chunk.append(entry)
            count += n
        flush()
    return out


# A statement that awaits or returns a call of a stop (on a name, or on
# `this` unspelled), up to its end, the braces of a braced list or a
# lambda's body inside it included.
AWAITS_STOP = re.compile(r"\b(?:co_await|co_return|return)\b[^;]*\b(?:%s)\s*(?:<[^;()]*>\s*)?\(" % "|".join(STOP_NAMES))
# A lambda inside such a statement, whose body's own statements may call a
# stop under it; with any call of a stop in the file, the file is read.
AWAITS_LAMBDA = re.compile(r"\b(?:co_await|co_return|return)\b[^;]*\[[^\[\];]*\]\s*[({]")
CALLS_STOP = re.compile(r"\b(?:%s)\s*(?:<[^;()]*>\s*)?\(" % "|".join(STOP_NAMES))
# A stop's call kept in a name that a later statement awaits or returns as
# it is (or moved).
# A stop's call moved into a name (a member its holder's stop awaits), and
# a stop whose body awaits.
STORES_STOP = re.compile(r"[\w\]]\s*=\s*[^;=]*\b(?:%s)\s*(?:<[^;()]*>\s*)?\(" % "|".join(STOP_NAMES))
STOP_AWAITS = re.compile(r"\b(?:%s)\s*\([^;{}()]*\)\s*(?:const\s*)?(?:override\s*)?(?:final\s*)?\{[^{}]*\bco_await\b"
                         % "|".join(STOP_NAMES))
KEEPS_STOP = re.compile(r"\b(\w+)\s*[={][^;]*?\b(?:%s)\s*(?:<[^;()]*>\s*)?\(.*?"
                        r"\b(?:co_await|co_return|return)\s+(?:std::move\s*\(\s*)?\1\b" % "|".join(STOP_NAMES), re.S)
# The toolkit's spawn, named outside the toolkit (a call of it names it, or
# a using or alias of it that the call goes through).
SPAWNS = re.compile(r"\bspawn\b")
# Comments and literals, whose semicolons would end a statement early.
UNCODE = re.compile(r'R"([^(\s]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?\*/', re.S)


def unit_inputs(db_dir):
    """The files each output of the build was made of (sources and headers),
    as Ninja recorded them: the objects', and the precompiled headers'."""
    db_dir = os.path.realpath(db_dir)
    proc = subprocess.run(["ninja", "-C", db_dir, "-t", "deps"], capture_output=True, text=True)
    inputs = {}
    current = None
    for line in proc.stdout.splitlines():
        if line and not line.startswith(" "):
            current = os.path.normpath(os.path.join(db_dir, line.split(":", 1)[0])) if "#deps" in line else None
            if current:
                inputs[current] = []
        elif current and line.strip():
            inputs[current].append(os.path.normpath(os.path.join(db_dir, line.strip())))
    return inputs


def unit_files(entry, inputs):
    """Every file a unit is read from: its source, the headers it includes
    and those its precompiled header is made of (GCC lists the latter only
    for the header's own output, not for the units that take it); none when
    the build has no record of either."""
    command = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    if "-o" not in command:
        return None
    obj = os.path.normpath(os.path.join(entry["directory"], command[command.index("-o") + 1]))
    if obj not in inputs:
        return None
    files = set(inputs[obj])
    files.add(os.path.normpath(os.path.join(entry["directory"], entry["file"])))
    header, _ = clang_args(entry)
    if header:
        header = os.path.normpath(os.path.join(entry["directory"], header))
        if header + ".gch" not in inputs:
            return None
        files.update(inputs[header + ".gch"])
        files.add(header)
    return sorted(files)


def may_matter(files, root, texts):
    """Whether a unit can give anything the rule counts. A group is held,
    made or shut down only through its type, whose name is spelled in a file
    of the tree (its declaration, or one ahead of it), and a stop is awaited
    or returned to be awaited only in a statement that calls it by name; no
    file outside the tree (the system's and libraries' headers) names either
    in the server's code. So a unit none of whose files of the tree (build
    folder included: unity batches, generated headers, the precompiled
    header) names the task group or awaits or returns a stop's call (or
    keeps one in a name it then awaits or returns) is skipped; one the build
    has no record of is read."""
    if files is None:
        return True
    for f in files:
        if not f.startswith(root + os.sep):
            continue
        if f not in texts:
            try:
                with open(f, encoding="utf-8", errors="replace") as text:
                    body = text.read()
                code = UNCODE.sub(" ", body)
                # The toolkit's own files name its spawn without calling it
                # (a unit that only includes them calls it nowhere).
                spawns = re.search(TOOLKIT, f) is None and SPAWNS.search(code) is not None
                texts[f] = ("TaskGroup" in body or spawns or AWAITS_STOP.search(code) is not None
                            or (AWAITS_LAMBDA.search(code) is not None and CALLS_STOP.search(code) is not None)
                            or KEEPS_STOP.search(code) is not None or STORES_STOP.search(code) is not None
                            or STOP_AWAITS.search(code) is not None)
            except OSError:
                texts[f] = True
        if texts[f]:
            return True
    return False


def file_digest(path, root, digests):
    """A file's contents, the tree's own place left out (a unity batch names
    its sources by their full paths); none when it cannot be read."""
    if path not in digests:
        try:
            with open(path, "rb") as body:
                digests[path] = hashlib.sha256(body.read().replace(root.encode(), b"@ROOT@")).digest()
        except OSError:
            digests[path] = None
    return digests[path]


def rule_digest(query_args):
    """What every unit's findings depend on beside its own files: this
    script, the queries and the clang-query that runs them."""
    digest = hashlib.sha256()
    with open(os.path.realpath(__file__), "rb") as script:
        digest.update(script.read())
    for part in query_args:
        digest.update(part.encode() + b"\0")
    try:
        version = subprocess.run([QUERY, "--version"], capture_output=True, text=True).stdout
    except OSError:
        version = ""
    digest.update(version.encode())
    return digest.digest()


def cache_key(entry, files, plans, rule, root, digests):
    """What a unit's findings depend on: the rule, the unit's command, how
    its precompiled header is made, and the contents of every file it is
    read from, the clone's place left out of all of them. A compiled header
    (GCC's, or clang's should a compiler list it) counts by the files it is
    made of, never by its bytes, which differ from clone to clone. None when
    the build has no record of the unit's files."""
    if files is None:
        return None
    digest = hashlib.sha256(rule)
    header, args = clang_args(entry)
    plan = plans.get(header, ("", []))
    for part in [header or "", entry["directory"], entry["file"]] + args + ["--"] + [plan[0]] + plan[1]:
        digest.update(part.replace(root, "@ROOT@").encode() + b"\0")
    # In the order of the names without the clone's place, which may sort
    # before or after the system's folders.
    for name, f in sorted((f.replace(root, "@ROOT@"), f) for f in files):
        if f.endswith((".gch", ".pch")):
            continue
        body = file_digest(f, root, digests)
        if body is None:
            return None
        digest.update(name.encode() + b"\0" + body)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--db", required=True)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--allow-spawn", action="append", default=[],
                        help="FILE:FUNCTION, a function that may call the toolkit's spawn")
    parser.add_argument("--cache", default="", help="a folder for the findings of units (none: not kept)")
    parser.add_argument("--fallback-cache", default="",
                        help="a folder of findings read (never written) for a unit the cache has no entry for")
    options = parser.parse_args()
    root = os.path.realpath(options.root)
    with open(os.path.join(options.db, "compile_commands.json"), encoding="utf-8") as f:
        db = json.load(f)
    allowed = []
    for item in options.allow:
        file, name = item.rsplit(":", 1)
        allowed.append('allOf(hasName("%s"), isExpansionInFileMatching("%s$"))' % (name, re.escape(file)))
    # One walk of each unit's tree, over the declarations; eachOf gives a
    # match for every query a node answers (a local's awaited shutdown is a
    # stop awaited as well). The statements are looked for below the
    # declarations of the tree that can hold them (a function, lambdas and
    # local classes in it included, a field's or a variable's initialiser, a
    # type's or template parameter's expression, a static assertion): each
    # statement the queries count lies below one (a group is made in a
    # function or a default member initialiser; a stop is awaited or
    # returned in a function's or a lambda's body), so that the functions
    # of the system's and libraries' headers, nearly all of a unit's tree
    # through their instances, are not walked a second time. A statement
    # below several such declarations gives the same match more than once.
    spawns = [tuple(item.split(":", 1)) for item in options.allow_spawn]
    declarations, statements = queries(root, allowed, spawns)
    holders = ("decl(anyOf(functionDecl(), fieldDecl(), varDecl(), typedefNameDecl(), staticAssertDecl(), "
               "templateTypeParmDecl(), nonTypeTemplateParmDecl(), enumConstantDecl()), "
               'isExpansionInFileMatching("%s/"), forEachDescendant(stmt(eachOf(%s))))'
               % (re.escape(root), ", ".join(statements)))
    query_args = ["-c", "set output diag", "-c", "set bind-root false"]
    for command in lets():
        query_args += ["-c", command]
    query_args += ["-c", "match decl(eachOf(%s, %s))" % (", ".join(declarations), holders)]
    inputs = unit_inputs(options.db)
    texts = {}
    files = {}
    units = []
    for entry in server_units(db, root):
        files[entry["file"]] = unit_files(entry, inputs)
        if may_matter(files[entry["file"]], root, texts):
            units.append(entry)
    # The precompiled headers are planned from every unit that is looked at,
    # so that a unit's plan is the same whether the others come from the
    # cache or not.
    plans = header_plans(units)
    units = joined_units(units, files)
    # A unit's findings are kept by what they depend on (cache_key), so that
    # a later run, of this tree or of another clone on the machine, reads
    # again only the units whose files changed.
    # A unit the cache has no entry for is looked for in the fallback (the
    # machine's cache, for a CI that keeps its own), and what is found there
    # is kept in the cache as well.
    cache = options.cache
    fallback = options.fallback_cache if cache and options.fallback_cache != cache else ""
    rule = rule_digest([a.replace(re.escape(root), "@ROOT@").replace(root, "@ROOT@") for a in query_args])
    digests = {}
    results = []
    todo = []
    keys = {}
    from_fallback = 0
    read_apart = 0

    def keep(k, stored):
        """Keeps a unit's findings (with the tree's place left out) under its
        key; on a failure, keeps nothing more."""
        nonlocal cache
        if not cache:
            return
        kept = os.path.join(cache, k + ".json")
        part = "%s.%d.part" % (kept, os.getpid())
        try:
            os.makedirs(cache, exist_ok=True)
            with open(part, "w", encoding="utf-8") as f:
                json.dump(stored, f)
            os.replace(part, kept)
        except OSError as e:
            print("tidy: the stop rule's findings not kept in %s: %s" % (cache, e), file=sys.stderr)
            cache = ""

    def kept_findings(folder, k):
        try:
            with open(os.path.join(folder, k + ".json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    for entry in units:
        k = None
        if cache:
            k = cache_key(entry, files[entry["file"]], plans, rule, root, digests)
        keys[entry["file"]] = k
        matches = kept_findings(cache, k) if k else None
        if matches is None and k and fallback:
            matches = kept_findings(fallback, k)
            if matches is not None:
                from_fallback += 1
                keep(k, matches)
        if matches is not None:
            results.append((entry["file"], [{n: (v[0].replace("@ROOT@", root), v[1], v[2]) for n, v in m.items()}
                                            for m in matches], ""))
        else:
            todo.append(entry)
    if todo:
        with tempfile.TemporaryDirectory(prefix="tidy-stops-") as scratch, \
                concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
            # The headers are made first, side by side, and each unit waits
            # only for its own; the units of the headers with the fewest
            # users come first, so that the CPUs that made those headers go
            # on with them while the larger header is still being made.
            needed = sorted({h for h in (clang_args(e)[0] for e in todo) if h},
                            key=lambda h: -sum(clang_args(e)[0] == h for e in todo))
            headers = {h: pool.submit(precompile, h, plans[h], os.path.join(scratch, "unit-%d.pch" % n))
                       for n, h in enumerate(needed)}
            order = {h: n for n, h in enumerate(needed)}
            todo.sort(key=lambda e: -order.get(clang_args(e)[0], len(needed)))
            # Batches that clang cannot read together (a name local to one
            # source met by another's call of a name declared elsewhere: the
            # build compiles them apart) are read apart, each as the build
            # compiles it, and what they find is kept under their joined
            # unit, so that a later run does not try them together again.
            runs = {pool.submit(run_unit, e, query_args, headers, scratch): e for e in todo}
            apart = {}  # joined unit -> its batches still awaited, their matches, whether one failed
            while runs:
                done, _ = concurrent.futures.wait(runs, return_when=concurrent.futures.FIRST_COMPLETED)
                for run in done:
                    entry = runs.pop(run)
                    file, matches, errors = run.result()
                    whole = entry.get("joined_as")
                    if errors and "parts" in entry:
                        read_apart += 1
                        apart[file] = {"left": len(entry["parts"]), "matches": [], "failed": False}
                        for part in entry["parts"]:
                            part = dict(part, joined_as=file)
                            runs[pool.submit(run_unit, part, query_args, headers, scratch)] = part
                        continue
                    results.append((file, matches, errors))
                    if whole:
                        state = apart[whole]
                        state["left"] -= 1
                        state["matches"] += matches
                        state["failed"] = state["failed"] or bool(errors)
                        if state["left"] > 0 or state["failed"]:
                            continue
                        file, matches = whole, state["matches"]
                    elif errors:
                        continue
                    if not keys.get(file):
                        continue
                    keep(keys[file], [{n: (v[0].replace(root, "@ROOT@"), v[1], v[2]) for n, v in m.items()}
                                      for m in matches])
    print("tidy: stop rule: %d unit(s) read, %d unchanged ones taken from the cache%s%s"
          % (len(todo), len(units) - len(todo),
             " (%d of them from %s)" % (from_fallback, fallback) if from_fallback else "",
             "; %d unit(s) of batches clang could not read together read again apart" % read_apart
             if read_apart else ""), file=sys.stderr)
    broken = sorted((os.path.relpath(file, root), errors) for file, _, errors in results if errors)
    for file, errors in broken:
        print("tidy: %s could not be parsed by clang (%d error(s)), so the stop rule cannot judge it; the first:\n  %s"
              % (file, len(errors), "\n  ".join(e[:300] for e in errors[:5])), file=sys.stderr)

    def where(node):
        return os.path.relpath(node[0], root), node[1]

    def key(node):
        return None if node is None else (os.path.relpath(node[0], root), node[1], node[2])

    owners = {}     # element -> (class, stopper, outer, outer's stopper) keys
    frees = set()   # elements with nobody to stop them
    locals_ = {}    # local -> (element, owner tuple or None)
    shut = {}       # local shut down in its function -> [(its statement, the statement's block)]
    scopes = {}     # local shut down -> the block it is declared in
    exits = {}      # local that holds a group -> [(way out, its block, whether it leaves the local's block)]
    awaits = []     # (via, obj, lambda, local keeping it, its function): stops awaited
    kept = set()    # (local, function): locals that keep a stop, awaited or returned as they are
    lambdas = {}    # lambda -> (the lambda its body is in, dropped where made)
    held = {}       # lambda -> the local that holds it
    named = set()   # locals holding a lambda, named in their function
    overrides = set()
    stored = []     # (via, obj, field): stops moved into a member
    field_awaits = {}  # field -> the classes whose stop awaits it
    spawned = set()  # spawns outside the listed functions
    let_through = set()  # the listed functions that let a spawn through
    for _, matches, _ in results:
        for m in matches:
            g = m.get
            owner = None
            if "k" in m and "a" not in m:
                owner = (key(g("k")), key(g("s")), key(g("o")), key(g("os")))
            allowed_owner = "a" in m
            if "field" in m or "base" in m:
                if owner:
                    owners[where(g("field") or g("base"))] = owner
            elif "made" in m:
                element = where(g("made"))
                if "into" in m:
                    locals_.setdefault(key(g("into")), set()).add((element, owner, allowed_owner, "member" in m))
                elif owner:
                    owners[element] = owner
                elif not allowed_owner and "member" not in m:
                    frees.add(element)
            elif "var" in m:
                element = where(g("var"))
                if "fn" in m and "byvalue" in m:
                    # It ends with its function: its class cannot stop it.
                    locals_.setdefault(key(g("var")), set()).add((element, None, allowed_owner, False))
                elif "fn" in m:
                    locals_.setdefault(key(g("var")), set()).add((element, owner, allowed_owner, "member" in m))
                else:
                    frees.add(element)
            elif "gv" in m:
                scope = key(g("scope"))
                if "brk" in m or "cont" in m:
                    # A break or continue leaves the block only through a
                    # loop (or switch) around it.
                    target = key(g("target") if "brk" in m else g("loop"))
                    leaves = target is None or target < scope
                else:
                    leaves = True
                exits.setdefault(key(g("gv")), []).append((key(g("exit")), key(g("xblock")), leaves))
            elif "spawn" in m:
                through = [n for n in m if n.startswith("spawn") and n[5:].isdigit()]
                if through:
                    let_through.update(int(n[5:]) for n in through)
                else:
                    spawned.add(where(g("spawn")))
            elif "stored" in m:
                stored.append((key(g("via")), key(g("obj")), key(g("sf"))))
            elif "fieldawait" in m:
                field_awaits.setdefault(key(g("af")), set()).add(key(g("hs")))
            elif "call" in m:
                var = key(g("shut"))
                shut.setdefault(var, [])
                scopes[var] = key(g("vscope"))
                if "shutstmt" in m:
                    shut[var].append((key(g("shutstmt")), key(g("sblock"))))
            elif "keeps" in m:
                awaits.append((key(g("via")), key(g("obj")), key(g("lambda")), key(g("keeps")), key(g("cf"))))
            elif "use" in m:
                kept.add((key(g("kept")), key(g("uf"))))
            elif "await" in m:
                awaits.append((key(g("via")), key(g("obj")), key(g("lambda")), None, None))
            elif "lam" in m:
                lambdas[key(g("lam"))] = (key(g("within")), "dropped" in m or "detached" in m)
            elif "holder" in m:
                held[key(g("held"))] = key(g("holder"))
            elif "named" in m:
                named.add(key(g("named")))
            elif "from" in m:
                overrides.add((key(g("from")), key(g("to"))))
    refusals = set()
    # A local's group is shut down on every way out of its block: by a
    # statement of the block itself (not inside a branch, a loop or a
    # lambda), with no way out between the two, or on a way out by a
    # statement before it in the way out's own block.
    for var, statements in shut.items():
        if var not in locals_:
            continue
        scope = scopes.get(var)
        if scope is None or not any(block == scope for _, block in statements):
            refusals.add((var[:2], "exit"))
        for way_out, block, leaves in exits.get(var, ()):
            if way_out < var or not leaves:
                continue
            if not any(statement <= way_out and (b == scope or b == block) for statement, b in statements):
                refusals.add((way_out[:2], "exit"))
    for var, uses in locals_.items():
        if var in shut:
            continue
        for element, owner, allowed_owner, member in uses:
            if owner:
                owners[element] = owner
            elif not allowed_owner and not member:
                frees.add(element)

    def run(lam, seen=()):
        """Whether a lambda is run: not dropped where it is made (a
        statement of its own, cast to void, handed to a detached run, or
        held by a local its function never names), and, made in another
        lambda's body, that lambda run."""
        if lam is None or lam in seen:
            return True
        within, dropped = lambdas.get(lam, (None, False))
        if dropped or (lam in held and held[lam] not in named):
            return False
        return run(within, seen + (lam,))

    awaited = set()  # (via, obj)
    for via, obj, lam, local, function in awaits:
        if local is not None and (local, function) not in kept:
            continue
        if run(lam):
            awaited.add((via, obj))

    # The classes whose stop a call of a stop declared in `via` may run.
    related = {}
    for a, b in overrides:
        related.setdefault(a, set()).add(b)
        related.setdefault(b, set()).add(a)

    def reach(start):
        seen, todo = {start}, [start]
        while todo:
            for n in related.get(todo.pop(), ()):
                if n not in seen:
                    seen.add(n)
                    todo.append(n)
        return seen

    vias = {}

    def stop_awaited(cls, stopper):
        return any(via in vias for via in reach(stopper))

    # A stop moved into a member counts once a stop of the member's holder
    # awaits the member and is awaited itself (which may rest on another
    # such member, so until nothing more counts).
    while True:
        vias.clear()
        for via, obj in awaited:
            vias.setdefault(via, set()).add(obj)
        more = {(via, obj) for via, obj, field in stored if (via, obj) not in awaited
                and any(stop_awaited(h, h) for h in field_awaits.get(field, ()))}
        if not more:
            break
        awaited |= more

    for element, (cls, stopper, outer, outer_stopper) in owners.items():
        candidates = [(cls, stopper)]
        if outer is not None:
            candidates.append((outer, outer_stopper))
        declared = False
        fine = False
        for c, s in candidates:
            if s is None:
                # A class deriving from the group itself, without a stop of
                # its own: its name's shutdown is awaited.
                if any(obj == c for objs in vias.values() for obj in objs) and c is not None:
                    declared = fine = True
                    break
                continue
            declared = True
            if stop_awaited(c, s):
                fine = True
                break
        if not fine:
            refusals.add((element, "unawaited" if declared else "nostop"))
    for element in frees:
        refusals.add((element, "free"))
    for element in spawned:
        refusals.add((element, "spawn"))
    for (file, line), kind in sorted(refusals):
        print("%s:%d\t%s" % (file, line, kind))
    # An entry of the list that lets no spawn through is out of date.
    stale = [spawns[n] for n in range(len(spawns)) if n not in let_through]
    for file, name in stale:
        print("%s:%s\tstale" % (file, name))
    if stale:
        refusals.add((None, "stale"))
    if broken:
        return 2
    return 1 if refusals else 0


if __name__ == "__main__":
    sys.exit(main())
