#!/usr/bin/perl
# Doxygen's input filter for this tree's headers. The headers say what a file, a class or a
# member is for in plain // comments; this gives Doxygen the same text as documentation
# comments, so that the headers stay as they are and the reference follows them wherever
# they move.
#
#   FILTER_PATTERNS = "*.h=perl docs/doxygen-comments.pl"   (Doxygen appends the path)
#   perl docs/doxygen-comments.pl interfaces/IEncoder.h  (what Doxygen reads, on stdout)
#
# What becomes documentation:
#   - the file's opening comment: the description of the class named after the file when
#     that class has no comment of its own, otherwise the file's;
#   - a comment right above a declaration at namespace or class scope; not one that a blank
#     line or an #include separates from the code, nor a bare label such as "// IStream";
#   - a comment after a member or enumerator on its line ("int width;  // pixels"), with
#     the comment lines aligned under it.
# Comments inside function bodies and macros stay plain comments.
#
# Within the text:
#   - lines indented past the text that follow a blank comment line or a line ending in a
#     colon are an example or a table, shown as code (lists stay lists);
#   - "Threads:" opening a paragraph, and a line in capitals ("REMOVAL"), become titled
#     paragraphs;
#   - what Doxygen or Markdown would misread in C++ prose is escaped, so that
#     "StreamSplitter<IStreamAudio>" or "#include" stays text. Doxygen's own commands
#     (@ref, \c) pass: a header may use one on purpose, and a mistyped one is a warning.
#
# Every output line is its input line rewritten, so Doxygen's warnings name the header's
# own line numbers.
use strict;
use warnings;

my $path = shift @ARGV or die "usage: doxygen-comments.pl HEADER\n";
open(my $in, '<', $path) or die "doxygen-comments.pl: cannot read $path: $!\n";
my @lines = <$in>;
close($in);
chomp(@lines);

my $fileName = $path;
$fileName =~ s{.*/}{};
(my $mainClassName = $fileName) =~ s/\.[^.]*$//;

# What each line is: 'blank', 'comment' (nothing but a // comment), 'pp' (a preprocessor
# line or its continuation) or 'code'; where its // comment starts (undef: none); whether it
# starts outside every function body and initializer (at namespace or class scope).
my (@kind, @commentColumn, @atDeclarationScope);
my @scopes;  # open braces: { kind => 'scope' | 'body', name => namespace or class name }
my $statement = '';  # code since the last ';', '{' or '}', for telling what a '{' opens
my $statementLine;   # where that statement began
my $inBlockComment = 0;
my $inMacro = 0;
my ($mainClassLine, $mainClassQualified);
# "class QUOLIN_INTERFACE Name final : public Base" before its '{'; $1 is the name.
my $classHead = qr/\b(?:class|struct|union)\s+(?:QUOLIN_\w+\s+)?(\w+)\s*(?:final\s*)?(?::[^{]*)?$/;

for my $i (0 .. $#lines) {
    my $line = $lines[$i];
    $atDeclarationScope[$i] = !grep { $_->{kind} ne 'scope' } @scopes;
    if ($inMacro || (!$inBlockComment && $line =~ /^\s*#/)) {
        $kind[$i] = 'pp';
        $inMacro = $line =~ /\\$/ ? 1 : 0;
        next;
    }
    my ($code, $column) = SplitCode($line);
    $commentColumn[$i] = $column;
    if ($code =~ /\S/) {
        $kind[$i] = 'code';
    } elsif (defined $column) {
        $kind[$i] = 'comment';
    } else {
        $kind[$i] = $line =~ /\S/ ? 'code' : 'blank';  # a line inside /* */ counts as code
    }
    for my $char (split //, $code) {
        if ($char eq '{') {
            my $opened = { kind => 'body', name => '' };
            # A function body or an initializer has a parenthesis or '=' before its brace,
            # outside the template parameters (which may have defaults).
            my $declared = WithoutTemplateParameters($statement);
            if ($declared !~ /[(=]/) {
                if ($declared =~ /\bnamespace\b\s*([\w:]*)/) {
                    $opened = { kind => 'scope', name => $1 };
                } elsif ($declared =~ /\bextern\s*""/ || $declared =~ /\benum\b/) {
                    $opened = { kind => 'scope', name => '' };
                } elsif ($declared =~ $classHead) {
                    $opened = { kind => 'scope', name => $1, class => 1 };
                }
            }
            if ($opened->{class} && $opened->{name} eq $mainClassName && !defined $mainClassLine
                && !grep { $_->{kind} ne 'scope' } @scopes) {
                $mainClassLine = $statementLine;
                $mainClassQualified = join('::', grep { $_ ne '' } map { $_->{name} } @scopes, $opened);
            }
            push @scopes, $opened;
            $statement = '';
        } elsif ($char eq '}') {
            pop @scopes;
            $statement = '';
        } elsif ($char eq ';') {
            $statement = '';
        } else {
            $statementLine = $i if $statement !~ /\S/ && $char =~ /\S/;
            $statement .= $char;
        }
    }
    $statement .= ' ';
}

# The statement without the parameter lists of its leading "template <...>".
sub WithoutTemplateParameters {
    my ($statement) = @_;
    while ($statement =~ /^(\s*template\s*)</) {
        my $depth = 0;
        my $end;
        for my $at (length($1) .. length($statement) - 1) {
            my $char = substr($statement, $at, 1);
            $depth++ if $char eq '<';
            $depth-- if $char eq '>';
            if ($depth == 0) {
                $end = $at;
                last;
            }
        }
        return $statement unless defined $end;
        $statement = substr($statement, $end + 1);
    }
    return $statement;
}

# The code of a line, with string and character literals emptied and comments left out, and
# the column where its // comment starts (undef: none). Follows /* */ across lines.
sub SplitCode {
    my ($line) = @_;
    my $code = '';
    my $column;
    my $at = 0;
    while ($at < length $line) {
        my $rest = substr($line, $at);
        if ($inBlockComment) {
            if ($rest =~ /^(.*?)\*\//) {
                $at += length($1) + 2;
                $inBlockComment = 0;
                $code .= ' ';
            } else {
                last;
            }
        } elsif ($rest =~ m{^//}) {
            $column = $at;
            last;
        } elsif ($rest =~ m{^/\*}) {
            $inBlockComment = 1;
            $at += 2;
        } elsif ($rest =~ /^(["'])((?:\\.|(?!\1).)*)\1/) {
            $code .= "$1$1";
            $at += length($2) + 2;
        } else {
            $code .= substr($rest, 0, 1);
            $at += 1;
        }
    }
    return ($code, $column);
}

# The text of comment line i: what follows "// " (or "//").
sub CommentText {
    my ($i) = @_;
    my $text = substr($lines[$i], $commentColumn[$i] + 2);
    $text =~ s/^ //;
    return $text;
}

# Line i with its comment marker turned into marker and its text into text.
sub WithComment {
    my ($i, $marker, $text) = @_;
    return substr($lines[$i], 0, $commentColumn[$i]) . $marker . ($text eq '' ? '' : " $text");
}

# Prose as text for Doxygen: what C++ prose holds and Doxygen would misread is escaped, an
# HTML tag in "StreamSplitter<IStreamAudio>" or "<boost/rational.hpp>", a link request in
# "#include" or in the "::Create" that follows an escaped "<T>", and a '>' that Markdown would
# take for a quotation.
sub Escaped {
    my ($text) = @_;
    $text =~ s/<(?=[\w\/!?])/\\</g;
    $text =~ s/#(?=\w)/\\#/g;
    $text =~ s/>::/>\\::/g;
    $text =~ s/^(\s*)>/$1\\>/;
    return $text;
}

# The comment texts of one documentation block, as Doxygen's text: see the header.
sub Rendered {
    my @texts = @_;
    my @out;
    my $previous = 'blank';  # what the previous line was: blank, text, list, code, heading
    my $inCode = 0;
    for my $n (0 .. $#texts) {
        my $text = $texts[$n];
        if ($text !~ /\S/) {
            if ($inCode) {
                push @out, '@endcode';
                $inCode = 0;
            } else {
                push @out, '';
            }
            $previous = 'blank';
        } elsif ($text =~ /^ {2,}\S/) {
            if ($inCode) {
                push @out, $text;
            } elsif ($text =~ /^\s+(?:[-*+]|\d+\.)\s/ || $previous eq 'list') {
                push @out, Escaped($text);
                $previous = 'list';
            } elsif ($n > 0 && ($previous eq 'blank' || ($previous eq 'text' && $texts[$n - 1] =~ /:\s*$/))) {
                if ($previous eq 'blank') {
                    $out[-1] = '@code';
                } else {
                    $out[-1] .= ' @code';
                }
                push @out, $text;
                $inCode = 1;
                $previous = 'code';
            } else {
                push @out, Escaped($text);
            }
        } else {
            if ($inCode) {
                $out[-1] .= ' @endcode';
                $inCode = 0;
                $previous = 'text';
            }
            if ($text =~ /^[A-Z][A-Z ]*[A-Z]$/) {
                # A heading in capitals; the first one titles what the block is anyway.
                push @out, $n == 0 ? '' : '@par ' . ucfirst(lc($text));
                $previous = 'heading';
            } elsif ($previous ne 'text' && $previous ne 'list' && $text =~ /^Threads:\s*(.*)$/) {
                push @out, '@threads ' . Escaped(ucfirst($1));
                $previous = 'text';
            } else {
                my $item = $text =~ /^(?:[-*+]|\d+\.)\s/;
                # Back at the margin after a list: a paragraph of its own, which Markdown
                # would otherwise take into the last item.
                push @out, ($previous eq 'list' && !$item ? '<p>' : '') . Escaped($text);
                $previous = $item ? 'list' : 'text';
            }
        }
    }
    $out[-1] .= ' @endcode' if $inCode;
    return @out;
}

my @output = @lines;

# The lines of the comment run that begins at line i: (first, last).
sub CommentRun {
    my ($i) = @_;
    my $last = $i;
    $last++ while $last < $#lines && $kind[$last + 1] eq 'comment';
    return ($i, $last);
}

sub Document {
    my ($first, $last) = @_;
    my @rendered = Rendered(map { CommentText($_) } $first .. $last);
    $output[$_] = WithComment($_, '///', $rendered[$_ - $first]) for $first .. $last;
}

# The opening comment: the first run of comment lines, before any code.
my $opening;
for my $i (0 .. $#lines) {
    next if $kind[$i] eq 'blank' || ($kind[$i] eq 'pp' && $lines[$i] =~ /^\s*#\s*pragma\s+once/);
    $opening = $i if $kind[$i] eq 'comment';
    last;
}

my %done;
if (defined $opening) {
    my ($first, $last) = CommentRun($opening);
    Document($first, $last);
    $done{$_} = 1 for $first .. $last;
    my $ownComment = defined $mainClassLine && $mainClassLine > 0 && $kind[$mainClassLine - 1] eq 'comment';
    my $subject = defined $mainClassLine && !$ownComment ? "\@class $mainClassQualified" : "\@file $fileName";
    if ($last < $#lines && $kind[$last + 1] eq 'blank') {
        $output[$last + 1] = "/// $subject";
    } else {
        $output[$last] .= " $subject";
    }
}

for (my $i = 0; $i <= $#lines; $i++) {
    next if $done{$i} || !$atDeclarationScope[$i];
    if ($kind[$i] eq 'code' && defined $commentColumn[$i]) {
        # A member's own comment, on its line and aligned under it.
        my $code = substr($lines[$i], 0, $commentColumn[$i]);
        next unless $code =~ /[;,]\s*$/ && $code !~ /^\s*\}/;
        $output[$i] = WithComment($i, '///<', Escaped(CommentText($i)));
        while ($i < $#lines && $kind[$i + 1] eq 'comment' && $commentColumn[$i + 1] == $commentColumn[$i]) {
            $i++;
            $output[$i] = WithComment($i, '///<', Escaped(CommentText($i)));
        }
    } elsif ($kind[$i] eq 'comment') {
        my ($first, $last) = CommentRun($i);
        $i = $last;
        next if $last == $#lines;
        my $next = $last + 1;
        my $declaration = $kind[$next] eq 'code' || ($kind[$next] eq 'pp' && $lines[$next] =~ /^\s*#\s*define\b/);
        next unless $declaration;
        next if $first == $last && CommentText($first) =~ /^\s*[\w:<>]+\s*$/;
        Document($first, $last);
    }
}

print "$_\n" for @output;
